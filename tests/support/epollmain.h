#pragma once

#include "platform/epolldispatcher.h"

#include <QCoreApplication>
#include <QtTest>

// A test main whose event loop is the one the program moves bytes on, so the engine's tests
// run on the same loop as the program.
#define LINVAR_EPOLL_TEST_MAIN(TestObject)                                                         \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QCoreApplication::setEventDispatcher(new EpollEventDispatcher);                            \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
