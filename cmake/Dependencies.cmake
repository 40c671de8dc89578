# Third-party libraries, all from Debian 12's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
# The Boost config wants the full version: "1.81 EXACT" fails, "1.81.0 EXACT" works.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
# The DJ programs' history databases are read through SQLite's own library.
find_package(SQLite3 REQUIRED)
# Debian ships only the shared float KissFFT: without these components no target exists.
find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED float)

add_library(corvane_asio INTERFACE)
target_link_libraries(corvane_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(corvane_asio INTERFACE BOOST_ASIO_NO_DEPRECATED)

# One precompiled header for the Asio/Beast translation units: 20-35% off each rebuild.
add_library(corvane_asio_pch STATIC "${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp")
target_link_libraries(corvane_asio_pch PUBLIC corvane_asio OpenSSL::SSL OpenSSL::Crypto PRIVATE corvane_warnings)
target_precompile_headers(corvane_asio_pch PUBLIC
  <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp> <boost/beast/ssl.hpp>)

function(corvane_use_asio_pch target)
  target_precompile_headers(${target} REUSE_FROM corvane_asio_pch)
  target_link_libraries(${target} PRIVATE corvane_asio_pch)
endfunction()
