// The frame ring between the writer thread and a sound server's callback: order across the wrap,
// what a take-back may reach, and, with both sides racing, that every frame copied out is the
// one the producer last wrote there and did not take back.
#include "output/pipewire/frame_ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace kavro::output {
namespace {

// Stereo frames whose left sample is `first`, `first + 1`, ... and right sample `tag`.
std::vector<float> frames(std::size_t first, std::size_t count, float tag = 0.0f) {
    std::vector<float> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<float>(first + i));
        out.push_back(tag);
    }
    return out;
}

std::vector<float> pop(FrameRing& ring, std::size_t count) {
    std::vector<float> out(count * 2, -1.0f);
    out.resize(ring.pop(out.data(), count) * 2);
    return out;
}

TEST(FrameRing, KeepsOrderAcrossTheWrapAndTakesNoMoreThanItHasRoomFor) {
    FrameRing ring(8, 2);
    EXPECT_EQ(ring.push(frames(0, 6).data(), 6), 6u);
    EXPECT_EQ(pop(ring, 5), frames(0, 5));
    // Room for 7: the push wraps, and the eighth frame is refused.
    EXPECT_EQ(ring.room(), 7u);
    EXPECT_EQ(ring.push(frames(6, 8).data(), 8), 7u);
    EXPECT_EQ(ring.room(), 0u);
    EXPECT_EQ(pop(ring, 10), frames(5, 8));
    EXPECT_EQ(ring.consumed(), 13u);
    EXPECT_EQ(pop(ring, 1), frames(0, 0));
}

TEST(FrameRing, TakesBackOnlyPastWhatWasCopiedAndTheGuard) {
    FrameRing ring(16, 2);
    ring.push(frames(0, 12).data(), 12);
    pop(ring, 3);
    // Nine queued; a guard of two keeps frames 3 and 4, and the next push follows them.
    EXPECT_EQ(ring.take_back(100, 2), 7u);
    EXPECT_EQ(ring.queued(), 2u);
    ring.push(frames(5, 2, 1.0f).data(), 2);
    std::vector<float> expected = frames(3, 2);
    const std::vector<float> rewritten = frames(5, 2, 1.0f);
    expected.insert(expected.end(), rewritten.begin(), rewritten.end());
    EXPECT_EQ(pop(ring, 10), expected);
    // Fewer than asked when fewer are there; nothing when all is guarded; clear() keeps none.
    ring.push(frames(7, 4).data(), 4);
    EXPECT_EQ(ring.take_back(1, 0), 1u);
    EXPECT_EQ(ring.take_back(5, 3), 0u);
    ring.clear();
    EXPECT_EQ(ring.queued(), 0u);
    EXPECT_EQ(pop(ring, 4), frames(0, 0));
}

TEST(FrameRing, WhatIsCopiedOutWhileTheProducerTakesBackIsWhatItKept) {
    constexpr std::size_t total = 1'000'000;
    FrameRing ring(64, 2);
    // The tag of the frame at each position as the producer last wrote it; the consumer's copy.
    std::vector<float> written(total, -1.0f);
    std::vector<float> heard(total, -1.0f);
    bool in_order = true;

    std::thread consumer([&] {
        std::minstd_rand random(2);
        std::vector<float> block(32 * 2);
        std::size_t at = 0;
        while (at < total) {
            const std::size_t n = ring.pop(block.data(), 1 + random() % 32);
            for (std::size_t i = 0; i < n && at < total; ++i, ++at) {
                in_order = in_order && block[i * 2] == static_cast<float>(at);
                heard[at] = block[i * 2 + 1];
            }
            if (n == 0) {
                std::this_thread::yield();
            }
        }
    });

    std::minstd_rand random(1);
    std::size_t end = 0;  // the producer's write position
    float tag = 0.0f;
    while (end < total) {
        if (random() % 4 == 0) {
            // Taken back: rewritten with a new tag.
            end -= ring.take_back(random() % 48, random() % 4);
            tag += 1.0f;
            continue;
        }
        const std::size_t want = std::min<std::size_t>(1 + random() % 24, total - end);
        const std::vector<float> chunk = frames(end, want, tag);
        const std::size_t n = ring.push(chunk.data(), want);
        for (std::size_t i = 0; i < n; ++i) {
            written[end + i] = tag;
        }
        end += n;
        if (n == 0) {
            std::this_thread::yield();
        }
    }
    consumer.join();

    EXPECT_TRUE(in_order);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < total; ++i) {
        wrong += heard[i] != written[i] ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(tag, 1000.0f);  // the race was run
}

}  // namespace
}  // namespace kavro::output
