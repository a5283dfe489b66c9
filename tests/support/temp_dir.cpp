/*
 * Gives tests scratch space that cleans itself up: TempDir creates a uniquely named directory
 * under the system temp path and, on destruction, restores owner access to it and every
 * subdirectory before deleting the whole tree. ScopedEnv saves a variable's prior value and
 * restores or unsets it when destroyed.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace veltrok::testing {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path();
  std::string tmpl = (base / "veltrok-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place, so tmpl holds the created path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have removed our own access; give it back before cleaning up.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  // Directories need owner permissions before remove_all can delete their contents; the walk stops
  // at the first error.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    // The value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned.
    old_ = old;
  }
  if (value)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace veltrok::testing
