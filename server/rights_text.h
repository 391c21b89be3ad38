#pragma once
// Rights records written as words (the form the site database keeps them in):
//   settings notice queue mictime exchange video flag292   flags
//   mics=N value357=N                                       numbers
//   admins tempadmins blacklist blockip kick set162 invite set226 mute hidden lookip
//                                                           kind sets: "=*", "=1,2,15-16", "="
// A set not named is {0}, which holds no right; "=" is the empty set, which holds it.
#include <optional>
#include <string_view>

#include "proto/records.h"

namespace vel::server {

// nullopt for an unknown word or a malformed number or kind list.
std::optional<proto::RightsRecord> parseRights(std::string_view text);

// A record that holds nothing: every flag 0, every set {0}.
proto::RightsRecord noRights();

// The union of two records (flags or'ed, sets joined, 357 by maximum).
proto::RightsRecord mergeRights(const proto::RightsRecord& a, const proto::RightsRecord& b);

} // namespace vel::server
