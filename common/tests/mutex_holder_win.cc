// Takes the t_mutex named by its argument and ends without releasing it, so
// that the next waiter finds the mutex abandoned. Exit code 0 once it held it.
#include <cstdlib>
#include <string>

#include "common/t_mutex.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::u16string name = platform::Utf8ToUtf16(argv[1]);
  t_errorChain chain;
  t_mutex mutex;
  if (!mutex.Create(chain, name.c_str()) || !mutex.Lock(chain)) return 1;
  std::_Exit(0);
}
