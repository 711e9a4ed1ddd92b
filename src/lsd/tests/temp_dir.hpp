// A private directory under $TMPDIR (or /tmp) for a test's result file, removed with the file at
// the end, so that runs at the same time never share a path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    dir_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lsd-test-XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    file_ = dir_ + "/result.txt";
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() {
    std::remove(file_.c_str());
    rmdir(dir_.c_str());
  }
  char *file() { return file_.data(); }

 private:
  std::string dir_, file_;
};
