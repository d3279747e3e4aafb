// The reason a module gives for an OpenCV exception: its description only.
// OpenCV writes a source position of its own build into each message
// ("OpenCV(4.6.0) /path/file.cpp:123: error: (-215:Assertion failed) ...
// in function 'f'"), also into the descriptions of errors it rethrows; such
// a position tells an application nothing and names the build machine.
#ifndef TERVIX_OPENCV_OPENCV_REASON_H
#define TERVIX_OPENCV_OPENCV_REASON_H

#include <string>

namespace tervix::backend::opencv {

// `description` (cv::Exception::err) with every "OpenCV(...) FILE:LINE:
// error: (CODE:NAME)" head and every " in function 'NAME'" tail taken out,
// and the lines OpenCV marks with "> " joined.
std::string ReasonFromOpenCv(const std::string& description);

}  // namespace tervix::backend::opencv

#endif  // TERVIX_OPENCV_OPENCV_REASON_H
