#pragma once
// The public Mozilla root list, built in so that TLS checks do not depend on the machine's store.
#include <string_view>

namespace orvane::http {

// PEM text of every root certificate.
std::string_view mozilla_root_bundle();

}  // namespace orvane::http
