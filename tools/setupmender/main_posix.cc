// The entry point on POSIX: the arguments as the system hands them over (UTF-8).
#include <signal.h>

#include "base/command_line.h"
#include "tools/setupmender/setupmender_main.h"

namespace {

// The dispositions the run relies on, whatever the parent left behind (they
// are inherited across exec):
// - SIGCHLD at its default: a parent that ignores it (some service managers
//   do) would have every child reaped by the system, so the differ's exit
//   code could never be waited for.
// - SIGPIPE ignored: a closed standard output (`setupmender ... | true`) then
//   fails the write of the differ's command line instead of ending the run.
// Children get every signal at its default again (platform/process_posix.cc).
void SetSignalDispositions() {
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  SetSignalDispositions();
  base::CommandLine::Init(argc, argv);
  return setupmender::Dispatch(base::CommandLine::ForCurrentProcess());
}
