// The service's worker-thread base as the console's test program sees it. A
// file of its own: the service's header makes its TWaitableThread known
// under that name, which the console's class of the same name would clash
// with in one file.
#include "ServiceThreadBase.h"

#include "Core/Types.h"

const std::type_info &ServiceWaitableThreadType() {
  return typeid(TWaitableThread);
}
