/*
 * Computes a file's SHA-256 by reading it with pread, in chunks of up to 64 KiB from offset 0,
 * into OpenSSL's EVP digest, then writes the digest as lower-case hex.
 */
#include "ftp/sha256.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace meterupgrade {

bool FileSha256(int fd, long long size, std::string *hex, std::string *problem) {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool read = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    static char buffer[64 * 1024];
    for (long long offset = 0; read && offset < size;) {
        const size_t want = static_cast<size_t>(std::min<long long>(sizeof buffer, size - offset));
        const ssize_t count = pread(fd, buffer, want, static_cast<off_t>(offset));
        // A read broken by a signal is retried at the same offset.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of 0 before size bytes are read means the file ended early.
        if (count <= 0) {
            *problem = count < 0 ? strerror(errno) : "the file changed after it was checked";
            read = false;
        } else {
            read = EVP_DigestUpdate(context, buffer, static_cast<size_t>(count)) == 1;
            offset += count;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool computed = read && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!computed) {
        // A reason set by a failed read is kept; otherwise the failure was OpenSSL's.
        if (problem->empty()) {
            *problem = "the SHA-256 could not be computed";
        }
        return false;
    }
    char text[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    // Two digits per byte, so SHA-256's 32 bytes give 64 characters.
    hex->assign(text, 2 * length);
    return true;
}

}  // namespace meterupgrade
