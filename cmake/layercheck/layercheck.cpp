// One include per case; the tests of CMakeLists.txt compile this file as a
// target with the given links would and expect the include found or refused.
#if defined(CASE_LINKED)
#include "common/sync/context.hpp"
#elif defined(CASE_LINKED_BY_LINKED)
#include "common/nuverrors/nuverrors.hpp"
#elif defined(CASE_UNLINKED)
#include "amqphandler/amqphandler.hpp"
#elif defined(CASE_PRIVATE_OF_LINKED)
#include "common/log/log.hpp"
#endif
