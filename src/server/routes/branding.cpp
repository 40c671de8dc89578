// The custom interval logo: serve, upload (multipart form data) and remove.
#include <fstream>
#include <iterator>

#include "server/app.hpp"
#include "server/multipart.hpp"
#include "storage/image_mime.hpp"

namespace corvane::server {

namespace {

// Refused before reading when the request declares more.
constexpr std::size_t kLogoUploadLimit = 3'500'000;
// Stays 500,000 below the limit for the whole request, which leaves room for boundary lines, part
// headers and other fields.
constexpr std::size_t kLogoLimit = 3'000'000;

// An empty file gives an empty string; nothing is returned when the file cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// The handlers keep a reference to the application, which has to outlive the router.
void add_branding_routes(Application& app, Router& router) {
  router.add("GET", "/api/branding/interval-logo", [&app](Request&) -> asio::awaitable<Response> {
    auto& state = app.state();
    std::optional<std::string> bytes;
    if (state.interval_logo_present()) bytes = read_file(*state.interval_logo_path());
    // Also reached when a logo is recorded but its file cannot be opened.
    if (!bytes) throw core::Refusal(core::RefusalKind::not_found, "No custom interval logo is saved");
    Response response{200, state.interval_logo_mime(), std::move(*bytes), {}};
    // The address stays the same after a new upload, so browsers have to ask again before they
    // reuse a stored copy.
    response.headers.emplace_back("Cache-Control", "no-cache, must-revalidate");
    co_return response;
  });

  router.add("POST", "/api/branding/interval-logo", [&app](Request& request) -> asio::awaitable<Response> {
    if (request.content_length && *request.content_length > kLogoUploadLimit) {
      throw HttpError{413, too_large_message(kLogoUploadLimit, request.content_length)};
    }
    std::string boundary = multipart_boundary(request.header("Content-Type"));
    // Has to stay in scope until the logo is saved: the reader and logo->data are views into it.
    std::string body = co_await request.body();
    MultipartReader reader(body, std::move(boundary));
    std::optional<MultipartPart> logo;
    while (auto part = reader.next()) {
      if (part->name == "logo") {
        logo = std::move(part);
        // The first part named "logo" counts; whatever follows it is not parsed.
        break;
      }
    }
    if (!logo) throw HttpError{400, "Choose a logo image first"};
    if (logo->data.empty()) throw HttpError{400, "The selected logo is empty"};
    if (logo->data.size() > kLogoLimit) throw HttpError{413, too_large_message(kLogoLimit, logo->data.size())};
    // The type is taken from the bytes; the Content-Type that the part declares is not consulted.
    auto mime = storage::image_mime(logo->data);
    if (!mime) throw HttpError{400, "Use a PNG, JPEG, WebP or GIF image"};

    app.state().save_interval_logo(logo->data, *mime);
    co_return state_response(app);
  });

  router.add("POST", "/api/branding/interval-logo/remove", [&app](Request&) -> asio::awaitable<Response> {
    // Comes before the answer is built, so that the state sent back is the one after the removal.
    app.state().remove_interval_logo();
    co_return state_response(app);
  });
}

}  // namespace corvane::server
