// Fuzz target: reading FTP replies for what they say of a file. The input is
// a reply as a server may send it: a FEAT list, an MLST listing, a hash
// command's reply or the reply that opens a download. Every reader must stay
// inside the text, and what it takes out must be what it claims: a digest of
// 64 lower-case hexadecimal digits, a size that is not negative.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "ftp/ftp_replies.h"

using namespace meterupgrade;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = end + 1;
    }

    const HashOffer offer = OfferedHash(lines);
    Require(offer.command != HashCommand::None || !offer.selected, "only an offered HASH is selected");

    std::string digest;
    if (ReplyDigest(lines, &digest)) {
        Require(digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos,
                "a digest is 64 lower-case hexadecimal digits");
    }
    long long bytes = -1;
    if (MlstSize(lines, &bytes)) {
        Require(bytes >= 0, "an MLST size is not negative");
    }
    bytes = -1;
    // As ftplib leaves a reply: a string that ends at its first zero.
    if (OpeningReplySize(text.c_str(), &bytes)) {
        Require(bytes >= 0, "an opening reply's size is not negative");
    }
    const int code = ReplyCode(text);
    Require(code == 0 || (code >= 0 && code <= 999), "a reply code has three digits");
    return 0;
}
