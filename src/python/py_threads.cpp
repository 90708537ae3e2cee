// set_threads: how many threads one call may use for a decode.
#include "python/pycompat.h"

#include "base/pool.h"
#include "python/methods.h"

// Turns one Python int into the pool's thread count: the value is parsed, refused if negative, and
// otherwise handed to the pool unchanged, zero included, since the pool gives zero its meaning.
// The setting stays in the pool, so nothing is kept here.
PyObject* py_set_threads(PyObject* /*self*/, PyObject* args) {
  int threads = 0;
  // The parser has already set the exception, including for a value outside C int's range.
  if (!PyArg_ParseTuple(args, "i:set_threads", &threads)) return NULL;
  if (threads < 0) {
    PyErr_SetString(PyExc_ValueError, "threads must be 0 or more");
    return NULL;
  }
  pool_set_threads(threads);
  Py_RETURN_NONE;
}

const char kSetThreadsDoc[] =
    "set_threads(n)\n\n"
    "How many threads one call may use to decode a JPEG at 1/8 scale (the\n"
    "thumbnail road's usual decode), the calling thread included: 0 for one per\n"
    "processor the process may run on; 1 for the calling thread alone, libjpeg's\n"
    "own decode. The default is the smaller of 4 and the processor count. A call\n"
    "takes only workers that are idle, so calls on many threads at once share\n"
    "them and never use more. The bytes decoded are the same for every n.\n"
    "Raises ValueError for a negative n.";
