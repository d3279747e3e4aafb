// The CPU engine sets OpenCV's thread count (the process's) only when it
// differs from the model's: each setting remakes OpenCV's thread pool, which
// grew the process and slowed small networks when done before every
// forward. Linux only: this program defines cv::setNumThreads itself, and
// the module, linked against the system's OpenCV, binds to it first; every
// call is counted and passed on.
#include <dlfcn.h>

#include <atomic>
#include <string>

#include "engine_testing.h"
#include "tervix.h"

namespace {
std::atomic<int> settings{0};
}

namespace cv {
int getNumThreads();

__attribute__((visibility("default"))) void setNumThreads(int threads) {
    using Real = void (*)(int);
    static const Real real =
        reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_ZN2cv13setNumThreadsEi"));
    ++settings;
    real(threads);
}
}  // namespace cv

namespace tervix::engine_test {
namespace {

class Model {
public:
    explicit Model(int threads)
        : handle_(Tervix_Init(DataPath("caffe_classifier.model").c_str(), threads,
                              DEVICE_CPU, 0)),
          image_(PlainImage(10, 8, 3, 90)) {}
    ~Model() { Tervix_Close(handle_); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    bool Opened() const { return handle_ != 0; }
    void Forward() {
        TervixClass best{};
        ASSERT_EQ(Tervix_Cls_Infer(handle_, image_.get(), &best, nullptr), 1)
            << Tervix_GetErrorString(handle_);
    }

private:
    TervixHandle handle_;
    Image image_;
};

TEST(ThreadSetting, OneModelSetsTheCountOnceForAllItsForwards) {
    Model model(2);
    ASSERT_TRUE(model.Opened());
    model.Forward();
    const int after_first = settings;
    for (int i = 0; i < 50; ++i) model.Forward();
    EXPECT_EQ(settings - after_first, 0);
    EXPECT_EQ(cv::getNumThreads(), 2);
}

TEST(ThreadSetting, ModelsOfDifferentCountsTakingTurnsSetItAtEachTurn) {
    Model two(2), three(3);
    ASSERT_TRUE(two.Opened());
    ASSERT_TRUE(three.Opened());
    two.Forward();
    const int start = settings;
    for (int turn = 0; turn < 10; ++turn) {
        three.Forward();
        EXPECT_EQ(cv::getNumThreads(), 3);
        two.Forward();
        EXPECT_EQ(cv::getNumThreads(), 2);
    }
    EXPECT_EQ(settings - start, 20);
}

TEST(ThreadSetting, ACountTheApplicationChangedIsSetBack) {
    Model model(3);
    ASSERT_TRUE(model.Opened());
    model.Forward();
    cv::setNumThreads(5);
    model.Forward();
    EXPECT_EQ(cv::getNumThreads(), 3);
}

}  // namespace
}  // namespace tervix::engine_test
