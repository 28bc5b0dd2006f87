#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace core {

// Runs tasks one at a time, in the order they were posted, on a thread of its own, which starts
// with the first task and ends once none is left. A task may be held up for as long as a file
// system holds a call (a server that hangs), so its owner never waits for it: when the owner
// goes, the tasks not started are dropped, and the one running is told that it was abandoned
// and ends on its own thread. A task must then touch nothing of the owner's.
class TaskThread {
public:
    using Task = std::function<void(const std::atomic<bool>& abandoned)>;

    TaskThread();
    ~TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Where no thread can be made, the task runs here and now: slow, but it does run.
    void post(Task task);

    struct Queue;

private:
    std::shared_ptr<Queue> m_queue;
};

}  // namespace core
