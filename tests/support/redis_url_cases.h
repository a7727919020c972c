#pragma once
// Redis URLs with the verdict every reader of them must give: the cache, the broker and the
// start-up check of the settings.
namespace kivo::test_support {

struct RedisUrlCase {
  const char* url;
  const char* problem;  // a part of what the refusal names; nullptr: accepted
};

inline constexpr RedisUrlCase REDIS_URL_CASES[] = {
    {"redis://127.0.0.1", nullptr},
    {"redis://user:secret@10.0.0.2:6380/3", nullptr},
    {"redis://:p%40ss%3Aw%2F%23@cache.internal:6379/15", nullptr},
    {"redis://h/", nullptr},
    {"redis://[::1]:6390/2", nullptr},
    {"redis://h/2147483647", nullptr},
    {"redis://h/1x", "the database is not a number"},
    {"redis://h/-1", "the database is not a number"},
    {"redis://h/+1", "the database is not a number"},
    {"redis://h/2147483648", "the database is not a number from 0 to 2147483647"},
    {"redis://h/1/2", "the database is not a number"},
    {"redis://h/%31", "the database is not a number"},
    {"redis://", "no host"},
    {"redis://:secret@/0", "no host"},
    {"redis:///0", "no host"},
    {"rediss://h:6379", "the scheme \"rediss\" is not supported"},
    {"http://h", "the scheme \"http\" is not supported"},
    {"redis://h:0", "the port is not from 1 to 65535"},
    {"redis://h:65536", "the port is not from 1 to 65535"},
    // Unencoded "/" or "@" in the password: refused, and no part of the password is shown.
    {"redis://u:12/secret@h/0", "the database is not a number"},
    {"redis://:p@ss@h", "the database is not a number"},
    {"redis://h /0", "not a URL"},
};

}  // namespace kivo::test_support
