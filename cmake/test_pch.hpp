// The precompiled header of the tests: the program's, with GoogleTest and the waits on a node's
// coroutines that the fixtures use.
#pragma once
#include "pch.hpp"

#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
