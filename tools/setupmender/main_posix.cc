// The entry point on POSIX: the arguments as the system hands them over (UTF-8).
#include "base/command_line.h"
#include "tools/setupmender/setupmender_main.h"

int main(int argc, char** argv) {
  base::CommandLine::Init(argc, argv);
  return setupmender::Dispatch(base::CommandLine::ForCurrentProcess());
}
