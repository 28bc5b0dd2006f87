#include "TaskThread.h"

#include <deque>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>

namespace core {

struct TaskThread::Queue {
    std::mutex mutex;
    std::deque<Task> tasks;
    bool running = false;  // a thread is taking tasks
    std::atomic<bool> abandoned{false};
};

namespace {

// Takes tasks until there are none, or the owner is gone.
void drain(const std::shared_ptr<TaskThread::Queue>& queue) {
    for (;;) {
        TaskThread::Task task;
        {
            const std::lock_guard<std::mutex> lock(queue->mutex);
            if (queue->tasks.empty() || queue->abandoned) {
                queue->running = false;
                return;
            }
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        }
        // Nothing thrown may leave the thread, which would end the program: a task that ran out
        // of memory is over, and the next one goes on.
        try {
            task(queue->abandoned);
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace

TaskThread::TaskThread() : m_queue(std::make_shared<Queue>()) {}

TaskThread::~TaskThread() {
    std::deque<Task> dropped;  // destroyed after the lock is let go
    const std::lock_guard<std::mutex> lock(m_queue->mutex);
    m_queue->abandoned = true;
    dropped.swap(m_queue->tasks);
}

void TaskThread::post(Task task) {
    {
        const std::lock_guard<std::mutex> lock(m_queue->mutex);
        m_queue->tasks.push_back(std::move(task));
        if (m_queue->running) return;
        m_queue->running = true;
    }
    try {
        std::thread([queue = m_queue] { drain(queue); }).detach();
    } catch (const std::system_error&) {
        drain(m_queue);
    }
}

}  // namespace core
