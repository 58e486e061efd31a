#pragma once

// Where the Norla service lives. These are settings of the build: the hosts are
// placeholders until the service is deployed, and the update key is the public
// half of the release signing key (the secret half never enters the repository).
namespace norla::services {

inline constexpr const char* kApiBaseUrl = "https://api.norla.example";
inline constexpr const char* kUpdateHost = "https://api-staging.norla.example";
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUFCOTFFNDMxMjAzRkQ3RgpSV1IvL1FNU1F4NjVXdHJWRnNVeUhoWWNJQngxZX"
    "N4aXg2VFpwUEc0YUM0Um9GaUJhaVlqS095ago=";

}  // namespace norla::services
