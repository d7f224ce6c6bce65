// The Python module's native part: facescan.Detector over the C++ library,
// taking NumPy arrays of 8-bit pixels as cv2.imread, PIL (np.asarray) and
// imageio give them, without a copy when the rows are laid out as the
// library reads them, and without the interpreter lock while it searches.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "facescan/facescan.h"

namespace py = pybind11;

namespace {

using facescan::PixelFormat;

// The layout of an H x W (grey) or H x W x C (C = 1, 3 or 4) array; order
// names the colour order of three or four channels.
PixelFormat formatOf(const py::array& image, const std::string& order) {
    // The order is checked before the shape, so a misspelt one is refused even for a grey array,
    // whose result does not depend on it.
    if (order != "rgb" && order != "bgr") {
        throw py::value_error("order must be \"rgb\" (PIL, imageio) or \"bgr\" (OpenCV), not \"" + order + "\"");
    }
    const bool bgr = order == "bgr";
    if (image.ndim() == 2) return PixelFormat::grey;
    if (image.ndim() == 3) {
        // Any other channel count leaves the switch and reaches the throw below: shape (480, 640,
        // 3) with "bgr" gives bgr, while (480, 640, 2) is an error.
        switch (image.shape(2)) {
        case 1: return PixelFormat::grey;
        case 3: return bgr ? PixelFormat::bgr : PixelFormat::rgb;
        case 4: return bgr ? PixelFormat::bgrx : PixelFormat::rgbx;
        }
        throw py::value_error("an image has 1, 3 or 4 channels, not " + std::to_string(image.shape(2)));
    }
    throw py::value_error("an image is an array of 2 (grey) or 3 (colour) dimensions, not " +
                          std::to_string(image.ndim()));
}

// Rows may lie any distance apart, in either direction (a flipped view),
// but a row's pixels and their channels must be packed for the library to
// read them in place.
bool packedRows(const py::array& image) {
    const py::ssize_t channels = image.ndim() == 3 ? image.shape(2) : 1;
    // A view with its channels reversed, such as image[..., ::-1], has a channel step of -1 and is
    // not packed.
    if (image.ndim() == 3 && image.strides(2) != 1) return false;
    const py::ssize_t rowStep = image.strides(0) < 0 ? -image.strides(0) : image.strides(0);
    // Strides count bytes. A 640-pixel RGB row needs a pixel step of 3 and a row step of at least
    // 1920; a crop 100 pixels wide keeps the 1920 and passes, since it needs only 300. Rows
    // repeated by broadcasting have step 0 and fail.
    return image.strides(1) == channels && rowStep >= image.shape(1) * channels;
}

// Hands back the caller's own array when its rows are packed, else a copy in C order. The channel
// count is not judged here: formatOf does that on the result.
py::array uint8Image(const py::object& object) {
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error("detect() takes a NumPy array of uint8 pixels (np.asarray(picture))");
    }
    py::array image = py::reinterpret_borrow<py::array>(object);
    // The conversion at the end casts by force, so without this check a 16-bit value of 256 would
    // silently become 0.
    if (!image.dtype().is(py::dtype::of<uint8_t>())) {
        throw py::type_error("detect() takes uint8 pixels, not " + std::string(py::str(image.dtype())));
    }
    // The dimension count is tested first because shape(1) does not exist for an array of fewer
    // than two.
    if (image.ndim() < 2 || image.shape(0) == 0 || image.shape(1) == 0) {
        throw py::value_error("the image has no pixels");
    }
    if (packedRows(image)) return image;
    return py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(image);
}

std::vector<facescan::Face> detect(facescan::Detector& detector, const py::object& object, const std::string& order) {
    const py::array image = uint8Image(object);
    const PixelFormat format = formatOf(image, order);
    // The address is that of the first row as the view orders them. For a flipped 480-row view
    // with a stride of -1920 it lies 919680 bytes above the lowest row, and the negative stride
    // leads down from there.
    const auto* pixels = static_cast<const uint8_t*>(image.data());
    const py::ssize_t height = image.shape(0), width = image.shape(1), stride = image.strides(0);
    if (height > INT32_MAX || width > INT32_MAX) throw py::value_error("the image is too large");
    // Everything that needs the interpreter is read by now. Being declared last, this is destroyed
    // first, so the lock is held again before image drops its reference, also when the search
    // throws; until then image keeps the pixels alive.
    py::gil_scoped_release unlocked;
    return detector.detect(pixels, int(width), int(height), stride, format);
}

facescan::Search searchNamed(const std::string& name) {
    if (name == "still") return facescan::Search::still;
    if (name == "video") return facescan::Search::video;
    throw py::value_error("search must be \"still\" or \"video\", not \"" + name + "\"");
}

std::string faceText(const facescan::Face& f) {
    char text[200];
    // snprintf cuts a text that would not fit at 199 characters and still terminates it.
    std::snprintf(text, sizeof text, "Face(left=%.1f, top=%.1f, width=%.1f, height=%.1f, score=%.4g, confidence=%.4g)",
                  f.left, f.top, f.width, f.height, f.score, f.confidence);
    return text;
}

} // namespace

// The name must match the extension file's, as Python looks up the module's init function by it.
PYBIND11_MODULE(_facescan, m) {
    m.doc() = "Upright frontal faces in 8-bit pictures";
    m.def("version", &facescan::version, "The library's version");
    m.def("installed_model", &facescan::Detector::installedModel, "The model installed with the library");
    // A facescan::Error leaving a bound function arrives in Python as this class, which an except
    // RuntimeError also catches.
    py::register_exception<facescan::Error>(m, "Error", PyExc_RuntimeError);

    // Registered before Detector so that the signature pybind11 writes for detect names the Python
    // class.
    py::class_<facescan::Face>(m, "Face", "A face found, in the image's pixels, origin at the top left")
        .def_readonly("left", &facescan::Face::left)
        .def_readonly("top", &facescan::Face::top)
        .def_readonly("width", &facescan::Face::width)
        .def_readonly("height", &facescan::Face::height)
        .def_readonly("centre_x", &facescan::Face::centreX)
        .def_readonly("centre_y", &facescan::Face::centreY)
        .def_readonly("size", &facescan::Face::size, "the side of the detector's square window")
        .def_readonly("score", &facescan::Face::score, "the last stage's output, above 0")
        .def_readonly("confidence", &facescan::Face::confidence, "the best score merged into this face: rank by it")
        .def("__repr__", &faceText);

    py::class_<facescan::Detector>(m, "Detector", R"(A loaded model, searching one image at a time.

Detector(model=None, bias=0, threads=1, search="still"): model is a model
file (None: the installed one); bias moves the last stage's threshold by
0.1 a unit (positive finds more); threads share each image's work;
search "still" searches an image as `facescan detect` searches a photo,
"video" as it searches a video's frames (fitted into 640 x 480, faster).
One Detector is used by one thread at a time.)")
        .def(py::init([](const py::object& model, int bias, int threads, const std::string& search) {
                 facescan::DetectorOptions options;
                 // None leaves the option at its default; anything else goes through str(), so a
                 // pathlib.Path works too.
                 if (!model.is_none()) options.model = py::str(model);
                 options.bias = bias;
                 options.threads = threads;
                 options.search = searchNamed(search);
                 // The options hold plain C++ values by now, so the model can load without the
                 // lock; it is taken again before the new object is handed to Python.
                 py::gil_scoped_release unlocked;
                 return facescan::Detector(options);
             }),
             py::arg("model") = py::none(), py::arg("bias") = 0, py::arg("threads") = 1,
             py::arg("search") = "still")
        .def("detect", &detect, py::arg("image"), py::arg("order") = "rgb",
             R"(The faces of an H x W (grey) or H x W x 3/4 uint8 array, most confident first.

order is the colour order of a colour image: "rgb" for PIL and imageio,
"bgr" for cv2.imread.  A fourth channel (alpha) is ignored.)")
        .def_property("bias", &facescan::Detector::bias, &facescan::Detector::setBias)
        .def_property("threads", &facescan::Detector::threads, &facescan::Detector::setThreads)
        .def_property_readonly("model", &facescan::Detector::model);
}
