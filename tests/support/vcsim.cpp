/*
 * Runs the simulator as a child process and talks to it in text lines over two pipes. Start spawns
 * it and reads its address, certificate path and VMs until the READY line; later calls write one
 * request line to its stdin and read stdout until the matching answer. All reading goes through
 * readLine, which keeps unread bytes in buffered_ between calls, so requests must follow one
 * another and never overlap. The destructor ends the child and closes the pipes, also when Start
 * gives up halfway.
 */
#include "support/vcsim.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/local_time.h"
#include "support/test_support.h"

// POSIX leaves this declaration to the program; Start passes it on so that the simulator gets the
// test's environment.
extern char** environ;

namespace pelorn::testing {
namespace {

namespace json = boost::json;

// Like num and flag below, gives the empty value when the key is absent or holds another type, so
// a VM line may leave fields out without an error.
std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

int64_t num(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // Only a value parsed as an integer counts: 4 gives 4, while 4.0 is a double to Boost.JSON and
  // gives 0.
  return v && v->is_int64() ? v->as_int64() : 0;
}

bool flag(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// Turns the JSON after "VM " into a record. Only text that is not a JSON object is an error;
// within an object the helpers above fill the gaps.
Result<VcsimVm> parseVm(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Error("vcsim: bad VM line: " + std::string(text));
  const json::object& o = v.as_object();
  VcsimVm vm;
  vm.moref = str(o, "moref");
  vm.name = str(o, "name");
  vm.folder = str(o, "folder");
  vm.resource_pool = str(o, "resource_pool");
  vm.datacenter = str(o, "datacenter");
  vm.datacenter_name = str(o, "datacenter_name");
  vm.cluster = str(o, "cluster");
  vm.host = str(o, "host");
  vm.num_cpu = static_cast<int32_t>(num(o, "num_cpu"));
  vm.memory_mb = static_cast<int32_t>(num(o, "memory_mb"));
  if (const json::value* d = o.if_contains("disks"); d && d->is_array()) {
    for (const json::value& e : d->as_array()) {
      // Entries that are not integers are skipped, so the rest keep their order but may move up in
      // position.
      if (e.is_int64()) vm.disks.push_back(e.as_int64());
    }
  }
  vm.power_state = str(o, "power_state");
  vm.is_template = flag(o, "template");
  // This overwrites the struct's default of true: a line without "has_config" gives false.
  vm.has_config = flag(o, "has_config");
  vm.managed_by_key = str(o, "managed_by_key");
  vm.managed_by_type = str(o, "managed_by_type");
  vm.uuid = str(o, "uuid");
  return vm;
}

}  // namespace

// Only the names, the datacenter and VM references, `id`, `source` and the time vary. The key,
// chain, user and compute resource reference are fixed, so events for two VMs carry the same key
// 4242.
std::string CreatedEvent(const VcsimVm& vm, const std::string& id, const std::string& source) {
  std::string now;
  log::AppendRfc3339(now,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count(),
                     3);
  namespace json = boost::json;
  // Boost.JSON reads a braced list as an object when every element is a pair starting with a
  // string, and as an array otherwise. An extra or missing brace can therefore change the shape
  // without a compile error.
  return json::serialize(json::object{
      {"cloudEvent",
       {{"id", id},
        {"source", source},
        {"specversion", "1.0"},
        {"type", "com.vmware.vsphere.VmCreatedEvent.v0"},
        {"time", now},
        {"data",
         {{"Key", 4242},
          {"ChainId", 4240},
          {"UserName", "VSPHERE.LOCAL\\Administrator"},
          {"Datacenter",
           {{"Name", vm.datacenter_name},
            {"Datacenter", {{"Type", "Datacenter"}, {"Value", vm.datacenter}}}}},
          {"ComputeResource",
           {{"Name", vm.cluster},
            {"ComputeResource", {{"Type", "ComputeResource"}, {"Value", "domain-s1"}}}}},
          {"Vm", {{"Name", vm.name}, {"Vm", {{"Type", "VirtualMachine"}, {"Value", vm.moref}}}}},
          {"FullFormattedMessage", "Created virtual machine " + vm.name}}}}}});
}


std::filesystem::path Vcsim::Binary() { return BinaryDir() / "tests" / "vcsim" / "vcsim"; }

Result<std::unique_ptr<Vcsim>> Vcsim::Start(std::vector<std::string> flags,
                                            std::chrono::seconds wait) {
  // A write to a simulator that already died must give EPIPE, not end the test.
  signal(SIGPIPE, SIG_IGN);
  const std::string bin = Binary().string();
  // Checked first so that an unbuilt simulator is reported by its path.
  if (access(bin.c_str(), X_OK) != 0) return Error("vcsim: no binary at " + bin);

  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the child and of other programs the test
  // executes; a stray copy of the stdin write end would keep the simulator from seeing end of
  // file.
  if (pipe2(in, O_CLOEXEC) != 0) return Error(std::string("vcsim: pipe: ") + strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return Error(std::string("vcsim: pipe: ") + strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made by dup2 do not inherit close-on-exec, so they survive as the child's stdin
  // and stdout. Its stderr is left alone and shows up in the test's own.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  std::vector<std::string> args{bin};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  // argv borrows the buffers of the strings in `args`, which must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The constructor is private, so make_unique cannot be used. From here on each early return
  // destroys `sim`, whose destructor cleans up whatever was stored in it.
  std::unique_ptr<Vcsim> sim(new Vcsim());
  int rc = posix_spawn(&sim->pid_, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // With the parent's copy of the write end still open, readLine would never see end of file after
  // the simulator exits.
  close(out[1]);
  sim->stdin_fd_ = in[1];
  sim->stdout_fd_ = out[0];
  if (rc != 0) {
    // posix_spawn returns the error number and leaves the pid unspecified on failure; -1 keeps the
    // destructor from signalling some other process.
    sim->pid_ = -1;
    return Error(std::string("vcsim: spawn: ") + strerror(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  // One deadline covers the whole start-up, not each line. Lines with an unknown prefix are
  // ignored.
  for (;;) {
    auto line = sim->readLine(deadline);
    if (!line) return line.error();
    std::string_view l = *line;
    if (l == "READY") break;
    if (l.starts_with("SDK ")) {
      sim->url_ = l.substr(4);
      auto scheme_end = sim->url_.find("://");
      auto host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
      sim->host_port_ = sim->url_.substr(host_start, sim->url_.find('/', host_start) - host_start);
    } else if (l.starts_with("CERT ")) {
      sim->cert_file_ = l.substr(5);
    } else if (l.starts_with("VM ")) {
      auto vm = parseVm(l.substr(3));
      if (!vm) return vm.error();
      sim->vms_.push_back(std::move(*vm));
    }
  }
  if (sim->url_.empty()) return Error("vcsim: no SDK line before READY");
  return sim;
}

// Gives the next line without its newline. One read may bring several lines or part of one: after
// "SDK x\nREA" the first call returns "SDK x" and "REA" waits in buffered_ for its rest. A
// complete line already buffered is returned even past the deadline.
Result<std::string> Vcsim::readLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("vcsim: timed out waiting for its output");
    pollfd p{stdout_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("vcsim: poll: ") + strerror(errno));
    // A poll that timed out goes round once more, so the check of `left` above reports it.
    if (n == 0) continue;
    char buf[4096];
    ssize_t got = read(stdout_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means end of file: every write end of the pipe is closed.
    if (got <= 0) return Error("vcsim: the simulator exited (see its stderr above)");
    buffered_.append(buf, static_cast<size_t>(got));
  }
}

const VcsimVm* Vcsim::Vm(std::string_view name) const {
  for (const auto& vm : vms_) {
    // The pointer stays valid as long as this Vcsim, because vms_ is filled only in Start. With
    // duplicate names the first wins.
    if (vm.name == name) return &vm;
  }
  return nullptr;
}

Result<int64_t> Vcsim::Requests() { return counter("count\n", "REQUESTS "); }

Result<int64_t> Vcsim::Logins() { return counter("logins\n", "LOGINS "); }

Result<int64_t> Vcsim::counter(std::string_view ask, std::string_view prefix) {
  if (write(stdin_fd_, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) {
    return Error(std::string("vcsim: write: ") + strerror(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto line = readLine(deadline);
    if (!line) return line.error();
    // Lines without the prefix are dropped. "REQUESTS 12" with the 9-character prefix "REQUESTS "
    // gives 12.
    if (line->starts_with(prefix)) return std::stoll(line->substr(prefix.size()));
  }
}

// Reads on until an OK or ERR line: a bare "OK" gives an empty string, "OK vm-1042" gives
// "vm-1042", and an ERR line becomes an error that quotes the command.
Result<std::string> Vcsim::command(const std::string& line) {
  const std::string text = line + "\n";
  if (write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return Error(std::string("vcsim: write: ") + strerror(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto answer = readLine(deadline);
    if (!answer) return answer.error();
    if (answer->starts_with("ERR")) return Error("vcsim: " + line + ": " + *answer);
    if (*answer == "OK") return std::string();
    if (answer->starts_with("OK ")) return answer->substr(3);
  }
}

Status Vcsim::Destroy(std::string_view name) {
  auto r = command("destroy " + std::string(name));
  if (!r) return r.error();
  return Ok();
}

Result<std::string> Vcsim::Create(std::string_view name) {
  return command("create " + std::string(name));
}

Status Vcsim::Reconfigure(std::string_view name, int32_t cpus, int32_t memory_mb) {
  auto r = command("reconfig " + std::string(name) + " " + std::to_string(cpus) + " " +
                   std::to_string(memory_mb));
  if (!r) return r.error();
  return Ok();
}

Status Vcsim::Move(std::string_view name, std::string_view pool) {
  auto r = command("move " + std::string(name) + " " + std::string(pool));
  if (!r) return r.error();
  return Ok();
}

Vcsim::~Vcsim() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // Up to 100 tries 50 ms apart, about 5 s, for the child to leave after SIGTERM.
    for (int i = 0; i < 100 && !reaped; ++i) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      // Any error but EINTR, such as ECHILD, means there is no child left to wait for; ending here
      // avoids a SIGKILL to a pid that may no longer be ours.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // Closed last, so that output written during shutdown does not meet a broken pipe.
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

}  // namespace pelorn::testing
