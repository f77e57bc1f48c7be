// A second process on one path: opens PATH through t_fileWrite (taking the
// path's lock), creates the file READY to say so, then writes "complete" one
// byte at a time with pauses and closes the file. Exit code 0 once written.
#include <chrono>
#include <string>
#include <thread>

#include "common/t_file.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const t_str path(platform::Utf8ToUtf16(argv[1]).c_str());
  const t_str ready(platform::Utf8ToUtf16(argv[2]).c_str());
  t_errorChain chain;
  t_fileWrite file;
  if (!file.Open(chain, path, kFileCreate)) return 1;
  t_fileWrite marker;
  if (!marker.Open(chain, ready, kFileCreate)) return 1;
  marker.Close();
  for (char c : std::string("complete")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!file.Write(chain, &c, 1)) return 1;
  }
  file.Close();
  return 0;
}
