// tests/vcenter/hostile_vcenter.py as a child process of a test or benchmark: started in one
// mode, its port read back, what it received readable, killed when let go of.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_support.h"

namespace pelorn::vcenter::vctest {

class HostileVcenter {
 public:
  // `mode` and `extra` as the program's usage text says; --record goes to a file of its own.
  // Throws std::runtime_error when the program does not print its port within 20 s.
  explicit HostileVcenter(const std::string& mode, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{
        (pelorn::testing::SourceDir() / "tests/vcenter/hostile_vcenter.py").string(), "--mode",
        mode, "--record", dir_.File("received")};
    args.insert(args.end(), extra.begin(), extra.end());
    pelorn::testing::ProcessOptions options;
    options.exe = "/usr/bin/python3";
    options.args = std::move(args);
    options.cwd = dir_.path();
    process_ = std::make_unique<pelorn::testing::Process>(std::move(options));
    if (!process_->WaitForStdout("\n", std::chrono::seconds(20))) {
      throw std::runtime_error("hostile vCenter did not start: " + process_->Stderr());
    }
    const std::string out = process_->Stdout();
    port_ = std::stoi(out.substr(out.find("PORT ") + 5));
  }

  // "127.0.0.1:PORT", for an allow-list entry with or without a scheme.
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://" + HostPort() + "/sdk";
  }
  // Every byte received so far, on every connection.
  std::string Received() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_.File("received"), ec)) return {};
    return pelorn::testing::ReadFile(dir_.File("received"));
  }

 private:
  pelorn::testing::TempDir dir_;
  std::unique_ptr<pelorn::testing::Process> process_;
  int port_ = 0;
};

}  // namespace pelorn::vcenter::vctest
