// What the native tests share beyond GoogleTest's assertions: a private folder for the files a test
// writes, reading and writing whole files, bitwise comparison, exceptions checked with their
// message, and running on one CPU. Header-only; liblsd's and the modules' tests include it as
// "native/testing/support.hpp".
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace korvane::testing {

// A folder of its own under $TMPDIR (or /tmp), removed with what it holds at the end, so that runs
// at the same time never share a path.
class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    dir_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvane-test-XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + dir_);
    file_ = path("result.txt");
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // The folder's result file, as the C entry point takes it.
  char *file() { return file_.data(); }

 private:
  std::string dir_, file_;
};

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

inline File open_file(const std::string &path, const char *mode) {
  return File(std::fopen(path.c_str(), mode), &std::fclose);
}

inline bool file_exists(const std::string &path) { return open_file(path, "rb") != nullptr; }

// The whole file, or "" when it cannot be opened.
inline std::string read_file(const std::string &path) {
  std::string text;
  if (File f = open_file(path, "rb")) {
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, got);
  }
  return text;
}

inline bool write_file(const std::string &path, std::string_view text) {
  File f = open_file(path, "wb");
  return f && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size() && std::fflush(f.get()) == 0;
}

// A value with every digit it holds and its bits, for messages about bitwise equality.
template <typename T>
std::string with_bits(T v) {
  std::ostringstream out;
  out << std::setprecision(17) << +v;
  if constexpr (std::is_floating_point_v<T>) {
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out << " (0x" << std::hex << std::setfill('0');
    for (std::size_t i = sizeof v; i-- > 0;) out << std::setw(2) << static_cast<unsigned>(bytes[i]);
    out << ")";
  }
  return out.str();
}

// The same bits, where == would take -0 for 0 and never a NaN for itself.
template <typename T>
::testing::AssertionResult same_bits(T a, T b) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (std::memcmp(&a, &b, sizeof a) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << with_bits(a) << " against " << with_bits(b);
}

// Two sequences of trivially copyable values of equal length whose elements have the same bytes,
// in order; a failure names the first element that differs.
template <typename A, typename B>
::testing::AssertionResult same_bytes(const A &a, const B &b) {
  using T = std::remove_cvref_t<decltype(*std::data(a))>;
  static_assert(std::is_same_v<T, std::remove_cvref_t<decltype(*std::data(b))>>);
  static_assert(std::is_trivially_copyable_v<T>);
  if (std::size(a) != std::size(b))
    return ::testing::AssertionFailure() << std::size(a) << " elements against " << std::size(b);
  for (std::size_t i = 0; i < std::size(a); ++i)
    if (std::memcmp(std::data(a) + i, std::data(b) + i, sizeof(T)) != 0) {
      ::testing::AssertionResult failure = ::testing::AssertionFailure();
      failure << "element " << i << " of " << std::size(a) << " differs";
      if constexpr (std::is_arithmetic_v<T>) failure << ": " << with_bits(std::data(a)[i]) << " against "
                                                     << with_bits(std::data(b)[i]);
      return failure;
    }
  return ::testing::AssertionSuccess();
}

// f() throws an E (or a type derived from it) whose message contains `needle`.
template <typename E, typename F>
::testing::AssertionResult throws(F &&f, std::string_view needle = {}) {
  try {
    f();
  } catch (const E &e) {
    if (std::string_view(e.what()).find(needle) != std::string_view::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "message \"" << e.what() << "\" lacks \"" << needle << "\"";
  } catch (const std::exception &e) {
    return ::testing::AssertionFailure() << "another exception: \"" << e.what() << "\"";
  } catch (...) {
    return ::testing::AssertionFailure() << "an exception of another type";
  }
  return ::testing::AssertionFailure() << "nothing thrown";
}

// The calling thread runs on the first CPU of its affinity mask until the end of the scope (the
// thread pool sizes its work by the caller's mask); pinned() is false where the mask cannot be read.
class OneCpu {
 public:
  OneCpu() {
    CPU_ZERO(&all_);
    if (sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all_)) {
        CPU_SET(c, &one);
        break;
      }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  OneCpu(const OneCpu &) = delete;
  OneCpu &operator=(const OneCpu &) = delete;
  ~OneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof all_, &all_);
  }
  bool pinned() const { return pinned_; }
  // How many CPUs the mask held before.
  int cpus_before() const { return CPU_COUNT(&all_); }

 private:
  cpu_set_t all_;
  bool pinned_ = false;
};

// A parameter's text as a test name: letters and digits kept, anything else becomes '_'.
inline std::string test_name(std::string_view what) {
  std::string name;
  for (char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name.empty() ? std::string("_") : name;
}

// The shortest text that reads back as v ("0.8", "1e-09"), for names and messages.
inline std::string num(double v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Names the instances of a parametrised test by their parameter's `what`.
struct ByWhat {
  template <typename Info>
  std::string operator()(const Info &info) const {
    return test_name(info.param.what);
  }
};

}  // namespace korvane::testing
