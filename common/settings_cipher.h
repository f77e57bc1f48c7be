// The cipher of encrypted settings files: AES-256 in CBC mode with the build's
// key and initial chaining value, a random first block, PKCS #7 padding, and
// base64 text around it all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The base64 text of `count` plaintext bytes; false when no random block or
// cipher context can be had.
bool EncipherSettings(const uint8_t* plaintext, size_t count, std::string* text);

// The plaintext of a base64 text without line breaks; false for a text whose
// length is not a multiple of 4, that is not base64, that holds less than two
// blocks, or whose padding is wrong.
bool DecipherSettings(const char* text, size_t length, std::vector<uint8_t>* plaintext);
