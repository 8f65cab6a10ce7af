# The production flavour's update public key, checked when the tool is configured (also runs as
# `cmake -DVESK_UPDATE_PUBLIC_KEY=... -P` for its test). The decoder the tool verifies with refuses
# non-zero trailing bits, so 32 bytes are 43 characters, the last one of the 16 with two zero low
# bits, and one "=".
string(LENGTH "${VESK_UPDATE_PUBLIC_KEY}" vesk_length)
if(NOT vesk_length EQUAL 44 OR NOT VESK_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
  message(FATAL_ERROR "VESK_UPDATE_PUBLIC_KEY must be 44 Base64 characters that decode to a 32-byte Ed25519 public key")
endif()
# The public keys of RFC 8032's Ed25519 test vectors (section 7.1), whose secret keys the RFC prints.
set(vesk_published_names "TEST 1" "TEST 2" "TEST 3" "TEST 1024" "TEST SHA(abc)")
set(vesk_published_keys
  "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
  "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw="
  "/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU="
  "J4EX/BRMcjQPZ9DyMW6Dhs7/vyskKMnFH+98WX8dQm4="
  "7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=")
foreach(vesk_name vesk_key IN ZIP_LISTS vesk_published_names vesk_published_keys)
  if(VESK_UPDATE_PUBLIC_KEY STREQUAL vesk_key)
    message(FATAL_ERROR "VESK_UPDATE_PUBLIC_KEY is the public key of RFC 8032's test vector ${vesk_name}, whose "
                        "secret key the RFC prints, so anyone could sign an update that Vesk would install")
  endif()
endforeach()
