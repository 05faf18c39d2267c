#pragma once
// The models of the app's own catalog (web/gateway/catalog.json), as requests name
// them: an entry's engine "db_id" when it has one, else its "id". The service offers
// these when it is told of no models, so the page works with it unchanged; a native
// test keeps this list equal to the catalog.

#include <array>
#include <string_view>

namespace tessary::chat_service {

inline constexpr std::array<std::string_view, 5> catalog_models = {
    "tessary-orvane-vtau",      "tessary-orvane-mini-vtau", "tessary-silvant-vl7",
    "tessary-silvant-mini-vl4", "tessary-mote-vk:latest",
};

}  // namespace tessary::chat_service
