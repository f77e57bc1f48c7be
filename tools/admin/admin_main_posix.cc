// The entry point on POSIX: the arguments are UTF-8 already.
#include "tools/admin/admin_commands.h"

int main(int argc, char** argv) { return admin::Dispatch(admin::Args(argv + 1, argv + argc)); }
