// Registry store throughput: values written and read a second by one process
// and by several processes at once on one key, each write its own transaction.
//
//   registry_bench [VALUES] [PROCESSES]     (defaults: 2000 values, 8 processes)
//
// The store lives in a fresh folder under /tmp (SETUPMENDER_REGISTRY_DIR),
// removed at the end. The run fails if any write fails or a value is missing.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "platform/win_error.h"

namespace {

using platform::RegistryHive;
constexpr RegistryHive kHive = RegistryHive::kCurrentUser;
constexpr char16_t kKey[] = u"Software\\TorvaInput.store.user\\Bench";

std::u16string ValueName(int process, int i) {
  std::string name = "p" + std::to_string(process) + "_" + std::to_string(i);
  return std::u16string(name.begin(), name.end());
}

// Writes or reads `count` values of one process; the number of failures.
int Work(bool write, int process, int count) {
  int failures = 0;
  platform::RegistryValue value;
  for (int i = 0; i < count; ++i) {
    std::string data(reinterpret_cast<const char*>(&i), 4);
    uint32_t e = write ? platform::registry::SetValue(kHive, kKey, ValueName(process, i), platform::kRegDword, data)
                       : platform::registry::QueryValue(kHive, kKey, ValueName(process, i), &value);
    failures += e != platform::kErrorSuccess || (!write && value.data != data);
  }
  return failures;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `processes` children at once, released together; the wall time, or a
// negative value when a child failed.
double RunProcesses(bool write, int processes, int per_process) {
  int go[2];
  if (pipe(go) != 0) return -1;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(2);  // released when the pipe closes
      _exit(Work(write, p, per_process) == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  auto start = std::chrono::steady_clock::now();
  close(go[1]);
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ok &= waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double seconds = Seconds(start);
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int values = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int processes = argc > 2 ? std::atoi(argv[2]) : 8;
  if (values <= 0 || processes <= 0) {
    std::fputs("usage: registry_bench [VALUES] [PROCESSES]\n", stderr);
    return 2;
  }
  char dir[] = "/tmp/registry-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("SETUPMENDER_REGISTRY_DIR", dir, 1);
  int status = 0;
  if (platform::registry::CreateKey(kHive, kKey) != platform::kErrorSuccess) {
    std::fputs("cannot create the key\n", stderr);
    status = 1;
  }

  if (status == 0) {
    // One process: this one, before any child exists.
    auto start = std::chrono::steady_clock::now();
    int failures = Work(true, 0, values);
    double write_s = Seconds(start);
    start = std::chrono::steady_clock::now();
    failures += Work(false, 0, values);
    double read_s = Seconds(start);
    std::printf("1 process:    %8.0f writes/s  %8.0f reads/s  (%d values)\n", values / write_s, values / read_s, values);
    if (failures) status = 1;
  }
  if (status == 0) {
    platform::registry::DeleteTree(kHive, kKey);
    platform::registry::CreateKey(kHive, kKey);
    const int per = (values + processes - 1) / processes;
    double write_s = RunProcesses(true, processes, per);
    double read_s = write_s < 0 ? -1 : RunProcesses(false, processes, per);
    std::vector<platform::RegistryValue> all;
    platform::registry::EnumValues(kHive, kKey, &all);
    bool kept = all.size() == size_t(per) * size_t(processes);
    if (write_s < 0 || read_s < 0 || !kept) {
      std::fprintf(stderr, "concurrent run failed (%zu of %d values kept)\n", all.size(), per * processes);
      status = 1;
    } else {
      std::printf("%d processes: %8.0f writes/s  %8.0f reads/s  (%d values, all kept)\n", processes,
                  per * processes / write_s, per * processes / read_s, per * processes);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
