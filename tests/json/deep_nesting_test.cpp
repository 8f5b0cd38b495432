#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "json/json.h"

namespace {

// Runs `work` on a thread whose stack is far smaller than the 8 MiB of an I/O thread, so that
// any recursion per nesting level shows up as a crash.
void runOnSmallStack(std::function<void()> work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string deepObjects(int depth) {
  std::string text;
  for (int i = 1; i < depth; ++i) {
    text += "{\"k\":[";
  }
  text += "{}";
  for (int i = 1; i < depth; ++i) {
    text += "]}";
  }
  return text;
}

TEST(DeepNesting, DecodeEncodeAndDestroyUseLittleStack) {
  // Arrays and objects alternate: 10000 levels in all.
  const std::string text = deepObjects(5000);
  const std::string arrays = std::string(10000, '[') + std::string(10000, ']');
  for (const std::string* input : {&text, &arrays}) {
    bool decoded = false;
    std::string encoded;
    runOnSmallStack([&] {
      json::Value value;
      std::string error;
      decoded = json::Decode(*input, value, error);
      encoded = json::Encode(value);
    });
    EXPECT_TRUE(decoded);
    EXPECT_EQ(encoded, *input);
  }
}

TEST(DeepNesting, FailedDecodeDiscardsPartialValue) {
  bool decoded = true;
  runOnSmallStack([&] {
    json::Value value;
    std::string error;
    decoded = json::Decode(std::string(10000, '[') + "1", value, error);
  });
  EXPECT_FALSE(decoded);
}

} // namespace
