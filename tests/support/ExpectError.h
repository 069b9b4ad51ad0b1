#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

// Fails unless `call` throws std::runtime_error with exactly `text`.
inline void expectRuntimeError(const std::function<void()>& call, const std::string& text)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
    }
}
