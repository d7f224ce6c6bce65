/*
 * Turns Exif data into an orientation from 1 to 8 and rearranges decoded RGB pixels so that the
 * picture stands upright. exifOrientation reads the value through libexif and falls back to 1, the
 * picture as stored, when it finds no usable one. uprightSize and applyOrientation take that value
 * with the stored width and height, and storedPosition tells applyOrientation which stored pixel
 * belongs at each upright place.
 */
#include <cstring>
#include <memory>
#include <vector>

#include <libexif/exif-data.h>

#include "io/image_decoders.h"

namespace facescan::io::detail {

namespace {

struct ExifDataReleaser {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};

// Where the stored pixel of upright pixel (x, y) is, for the eight
// orientations of the TIFF standard; w and h are the stored size.
void storedPosition(int orientation, int x, int y, int w, int h, int& sx, int& sy) {
    // For a stored size of 4 x 3 and orientation 6 the upright picture is 3 x 4: its pixel (0, 0)
    // comes from stored (0, 2), its pixel (2, 3) from stored (3, 0).
    switch (orientation) {
    case 2: sx = w - 1 - x, sy = y; break;
    case 3: sx = w - 1 - x, sy = h - 1 - y; break;
    case 4: sx = x, sy = h - 1 - y; break;
    case 5: sx = y, sy = x; break;
    case 6: sx = y, sy = h - 1 - x; break;
    case 7: sx = w - 1 - y, sy = h - 1 - x; break;
    case 8: sx = w - 1 - y, sy = x; break;
    default: sx = x, sy = y; break;
    }
}

} // namespace

int exifOrientation(const uint8_t* data, size_t size) {
    static const uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    // libexif takes the APP1 form only; a PNG chunk gets the header it lacks.
    std::vector<uint8_t> block;
    if (size < 6 || std::memcmp(data, kExifHeader, 6) != 0) {
        block.assign(kExifHeader, kExifHeader + 6);
        block.insert(block.end(), data, data + size);
        data = block.data();
        size = block.size();
    }
    // libexif takes the length as an unsigned int, and the cast below would cut a larger one.
    if (size > 0xffffffffu) return 1;
    std::unique_ptr<ExifData, ExifDataReleaser> exif(exif_data_new());
    if (!exif) return 1;
    // Read only: no entry is added or "corrected" behind our back.
    exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(exif.get(), data, unsigned(size));
    ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    // exif_get_short reads two bytes, so the entry must really hold a short.
    if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2 ||
        entry->data == nullptr)
        return 1;
    const int value = exif_get_short(entry->data, exif_data_get_byte_order(exif.get()));
    return value >= 1 && value <= 8 ? value : 1;
}

ImageSize uprightSize(int width, int height, int orientation) {
    // Orientations 5 to 8 swap the axes.
    return orientation >= 5 && orientation <= 8 ? ImageSize{height, width} : ImageSize{width, height};
}

void applyOrientation(RgbImage& image, int orientation) {
    if (orientation < 2 || orientation > 8) return;
    const ImageSize size = uprightSize(image.width, image.height, orientation);
    std::vector<uint8_t> upright(image.pixels.size());
    for (int y = 0; y < size.height; ++y) {
        uint8_t* to = upright.data() + size_t(y) * size_t(size.width) * 3;
        for (int x = 0; x < size.width; ++x, to += 3) {
            int sx = 0, sy = 0;
            storedPosition(orientation, x, y, image.width, image.height, sx, sy);
            std::memcpy(to, image.pixels.data() + (size_t(sy) * size_t(image.width) + size_t(sx)) * 3, 3);
        }
    }
    // Width and height change only now, as the loop needs the stored size throughout.
    image.pixels = std::move(upright);
    image.width = size.width;
    image.height = size.height;
}

} // namespace facescan::io::detail
