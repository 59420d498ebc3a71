// Starting a call's work on its worker. The work is made there, not on the calling thread: its
// coroutine frames, the spawning machinery's state and the cancellation handler are allocated
// and freed by the worker alone, and only the one hand-over crosses threads.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <utility>

#include "bridge.hpp"

namespace pyhalcyx::detail {

// What the runtime calls once the work has ended: the completion back, with the exception the
// work threw, if any.
template <class Finish>
struct Ending {
    std::unique_ptr<Completion> completion;
    Finish finish;
    void operator()(std::exception_ptr e) { finish(e, std::move(completion)); }
};

// The completion's cancel state must be set: its signal cancels the work.
template <class Finish>
void begin_on(const Executor& ex, std::unique_ptr<Completion> completion, Finish finish) {
    net::post(ex, [ex, ending = Ending<Finish>{std::move(completion), std::move(finish)}]() mutable {
        Completion& c = *ending.completion;
        auto slot = c.cancel->signal.slot();
        try {
            net::co_spawn(ex, c.run(), net::bind_cancellation_slot(slot, std::move(ending)));
        } catch (...) {
            // Out of memory before the work could start: it ends with that error, if the
            // completion is still here to carry it.
            if (ending.completion) ending(std::current_exception());
        }
    });
}

}  // namespace pyhalcyx::detail
