// Compiled by the base_dropped_* tests: the compiler must refuse each DROP_*
// case (the unread variable is a warning in the build), and compile the (void) case.
#include "base/error.hpp"

using mw::base::Error;
using mw::base::Result;

Error mayFail() { return Error::New("failed"); }
Result<int> mayGiveInt() { return 1; }
Result<void> mayDo() { return mw::base::Ok(); }

Error caller() {
#if defined(DROP_ERROR)
  mayFail();
#elif defined(DROP_RESULT)
  mayGiveInt();
#elif defined(DROP_RESULT_VOID)
  mayDo();
#elif defined(DROP_UNREAD)
  Error e = mayFail();
#else
  (void)mayFail();
  (void)mayGiveInt();
  (void)mayDo();
  int v = TRY(mayGiveInt());
  TRY(mayDo());
  (void)v;
#endif
  return {};
}
