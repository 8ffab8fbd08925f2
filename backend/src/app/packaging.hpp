#pragma once

namespace qdb {

// The platform's "no package identity" code of its package-name query.
constexpr long kNoPackageIdentity = 15700;

// Every answer but "no package identity" means the program runs packaged.
constexpr bool packaged_from_return_code(long rc) { return rc != kNoPackageIdentity; }

// Asked anew on every call; a Linux build has no package identity.
bool is_packaged_msix();

}  // namespace qdb
