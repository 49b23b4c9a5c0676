// Where the current user's certificate stores and certificate cache files live: under the
// user's data folder, or under QXK_CERT_ROOT when that is set (tests move it).
#pragma once

#include <filesystem>

// <root>/CertStores: one folder per store.
std::filesystem::path CertStoresFolder();

// <root>/QXCertCache: one cache file per key.
std::filesystem::path CertCacheFolder();

// Creates the folder and its missing parents private to the user (mode 0700). False when it
// cannot, or when the folder belongs to another user.
bool MakePrivateFolder(const std::filesystem::path& folder);
