/*
 * Answers the packaging check from a fixed code, without a system call.
 */
#include "app/packaging.hpp"

namespace qdb {

namespace {
long package_name_query() { return kNoPackageIdentity; }
}  // namespace

// 15700 != 15700 gives false.
bool is_packaged_msix() { return packaged_from_return_code(package_name_query()); }

}  // namespace qdb
