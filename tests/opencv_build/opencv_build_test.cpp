// The OpenCV that the CPU engine links runs an ONNX network and gives the
// answers NumPy computed for it. In the Windows build this is the OpenCV
// cross-built from Debian's sources, statically linked, under Wine.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<float> ReadFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The generated files lie in the working folder (set by CTest), which
// Wine maps like any other.
const std::string kData = ".";

TEST(OpenCvBuild, OnnxNetworkMatchesReference) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(kData + "/net.onnx");
    ASSERT_FALSE(net.empty());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);

    std::vector<float> input = ReadFloats(kData + "/input.bin");
    ASSERT_EQ(input.size(), 3u * 8 * 8);
    const int shape[] = {1, 3, 8, 8};
    cv::Mat blob(4, shape, CV_32F, input.data());
    net.setInput(blob, "input");
    cv::Mat out = net.forward("prob");

    std::vector<float> expected = ReadFloats(kData + "/expected.bin");
    ASSERT_EQ(out.total(), expected.size());
    const float* got = out.ptr<float>();
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-4) << "class " << i;
}

TEST(OpenCvBuild, MalformedBodyIsAnErrorNotACrash) {
    // Bytes that are no protobuf message: the reader must throw.
    std::vector<uchar> junk(64, 0xff);
    EXPECT_THROW(cv::dnn::readNetFromONNX(
                     reinterpret_cast<const char*>(junk.data()), junk.size()),
                 cv::Exception);
}

}  // namespace
