// SHA-256 digests through OpenSSL's libcrypto, which uses the processor's SHA
// instructions where it has them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace velmora::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of everything given so far, in lower-case hexadecimal; the
    // digest starts afresh afterwards.
    std::string hex();

    // Fits a data copy's consumer (destination.h).
    static void consume(const char* data, std::size_t size, void* self) {
        static_cast<Sha256*>(self)->update(data, size);
    }

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The digest of an open file read from its start, in lower-case hexadecimal.
// With fromDisk the file's cached pages are dropped first, so that what is read
// comes from the disk rather than from memory. Returns 0 or an errno value.
int sha256OfFile(int fd, bool fromDisk, std::string& hex);

} // namespace velmora::platform
