#include "base/command_line.h"
#include "tools/setupmender/setupmender_main.h"

int main(int argc, char** argv) {
  base::CommandLine::Init(argc, argv);
  return setupmender::Dispatch(base::CommandLine::ForCurrentProcess());
}
