// random_hex against a stand-in for the C library's getentropy, defined in
// this program so that it replaces the library's: it records the size of each
// request and can be told to fail.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/identity.hpp"

namespace {

std::vector<std::size_t> g_requests;
bool g_fail = false;

}  // namespace

extern "C" int getentropy(void* buffer, std::size_t length) {
    g_requests.push_back(length);
    if (g_fail) {
        errno = EIO;
        return -1;
    }
    using Real = int (*)(void*, std::size_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getentropy"));
    return real(buffer, length);
}

namespace kestrimon::store {
namespace {

using ::testing::ElementsAre;

TEST(RandomHexEntropy, ReadsAtMost256BytesPerRequest) {
    g_requests.clear();
    EXPECT_EQ(random_hex(300).size(), 600u);
    EXPECT_THAT(g_requests, ElementsAre(256u, 44u));

    g_requests.clear();
    EXPECT_EQ(random_hex(512).size(), 1024u);
    EXPECT_THAT(g_requests, ElementsAre(256u, 256u));

    g_requests.clear();
    EXPECT_EQ(random_hex(0), "");
    EXPECT_TRUE(g_requests.empty());
}

TEST(RandomHexEntropyDeathTest, FailingSourceStopsWithSystemRng) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            g_fail = true;
            (void)random_hex(8);
        },
        "system RNG");
    // libcrypto draws its own seed from the same source: the key generation
    // fails first as an error value, or the serial number and server id stop
    // the program. Either way no identity comes out.
    EXPECT_DEATH(
        {
            g_fail = true;
            const auto identity = Identity::generate({"localhost"});
            if (!identity) {
                std::fprintf(stderr, "%s\n", identity.error().c_str());
            }
            std::abort();
        },
        "system RNG|cannot generate a P-256 key");
}

}  // namespace
}  // namespace kestrimon::store
