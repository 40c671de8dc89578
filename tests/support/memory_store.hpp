// A Store kept in memory that counts saves and can be told to fail.
#pragma once

#include <stdexcept>

#include "core/store.hpp"

namespace corvane::testing {

class MemoryStore final : public core::Store {
 public:
  std::optional<std::string> data;  // the data file's text
  int saves = 0;
  bool fail_writes = false;
  bool fail_copies = false;  // keeping a copy of an unreadable file fails
  int copies = 0;
  bool fail_folder = false;  // the data folder cannot be created
  std::optional<std::string> logo;
  std::int64_t logo_version = 0;

  std::optional<std::string> read_data() override { return data; }
  void write_data(std::string_view text) override {
    if (fail_writes) throw std::runtime_error("disk full");
    data = std::string(text);
    ++saves;
  }
  std::optional<std::filesystem::path> keep_unreadable_copy() override {
    if (fail_copies) throw std::runtime_error("permission denied");
    ++copies;
    return std::nullopt;
  }
  void take_folder() override {
    if (fail_folder) throw std::runtime_error("cannot create directories: Not a directory");
  }
  std::filesystem::path interval_logo_path() const override { return "/memory/interval-logo"; }
  void write_interval_logo(std::string_view bytes) override {
    logo = std::string(bytes);
    ++logo_version;
  }
  void remove_interval_logo() override { logo.reset(); }
  std::optional<std::int64_t> interval_logo_version() const override {
    if (!logo) return std::nullopt;
    return logo_version;
  }
};

}  // namespace corvane::testing
