#pragma once

// Thread-safety annotations that clang's -Wthread-safety checks: which lock
// guards which data, which functions need a lock held or take and give one
// back. Other compilers see nothing. The annotated lock types are in
// base/mutex.h; std::mutex itself carries no annotations.

#if defined(__clang__)
#define FN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FN_THREAD_ANNOTATION(x)
#endif

#define FN_CAPABILITY(name) FN_THREAD_ANNOTATION(capability(name))
#define FN_SCOPED_CAPABILITY FN_THREAD_ANNOTATION(scoped_lockable)
#define FN_GUARDED_BY(lock) FN_THREAD_ANNOTATION(guarded_by(lock))
#define FN_PT_GUARDED_BY(lock) FN_THREAD_ANNOTATION(pt_guarded_by(lock))
#define FN_ACQUIRED_BEFORE(...) FN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define FN_ACQUIRED_AFTER(...) FN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define FN_REQUIRES(...) FN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FN_REQUIRES_SHARED(...) FN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define FN_ACQUIRE(...) FN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FN_ACQUIRE_SHARED(...) FN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define FN_RELEASE(...) FN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FN_RELEASE_SHARED(...) FN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define FN_RELEASE_GENERIC(...) FN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define FN_TRY_ACQUIRE(...) FN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define FN_EXCLUDES(...) FN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FN_ASSERT_CAPABILITY(x) FN_THREAD_ANNOTATION(assert_capability(x))
#define FN_RETURN_CAPABILITY(x) FN_THREAD_ANNOTATION(lock_returned(x))
#define FN_NO_THREAD_SAFETY_ANALYSIS FN_THREAD_ANNOTATION(no_thread_safety_analysis)
