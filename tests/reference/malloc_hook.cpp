// The native tests' one copy of the test malloc interposer.
#define MALLOC_HOOK_IMPLEMENTATION
#include "malloc_hook.h"
