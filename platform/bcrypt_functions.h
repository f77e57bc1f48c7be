// Windows only. The BCrypt functions the programs use, from the system
// folder's bcrypt.dll, which is no KnownDLL and so is never imported at load
// time (system_library.h).
#pragma once

#include <windows.h>
#include <bcrypt.h>

namespace platform {

struct BcryptFunctions {
  // True when bcrypt.dll loaded and every function below was found.
  bool loaded = false;
  decltype(&BCryptOpenAlgorithmProvider) OpenAlgorithmProvider = nullptr;
  decltype(&BCryptCloseAlgorithmProvider) CloseAlgorithmProvider = nullptr;
  decltype(&BCryptSetProperty) SetProperty = nullptr;
  decltype(&BCryptCreateHash) CreateHash = nullptr;
  decltype(&BCryptHashData) HashData = nullptr;
  decltype(&BCryptFinishHash) FinishHash = nullptr;
  decltype(&BCryptDestroyHash) DestroyHash = nullptr;
  decltype(&BCryptGenerateSymmetricKey) GenerateSymmetricKey = nullptr;
  decltype(&BCryptDestroyKey) DestroyKey = nullptr;
  decltype(&BCryptEncrypt) Encrypt = nullptr;
  decltype(&BCryptDecrypt) Decrypt = nullptr;
  decltype(&BCryptGenRandom) GenRandom = nullptr;
};

// Looked up on the first call and kept.
const BcryptFunctions& Bcrypt();

}  // namespace platform
