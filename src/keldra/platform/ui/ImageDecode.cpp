/*
 * Turns PNG bytes into RGBA pixels with libpng's simplified API. DecodeImage checks the signature,
 * lets libpng read the header, checks the size, and only then allocates and reads the pixels. Once
 * the header read has been tried, each way out frees the libpng image.
 */
#include "keldra/platform/ui/ImageDecode.h"

#include <cstring>
#include <png.h>

namespace Keldra::Platform::UI
{

namespace
{
constexpr unsigned char k_PngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

ImageDecodeResult Failure(std::string text)
{
    ImageDecodeResult result;
    result.error = std::move(text);
    return result;
}
} // namespace

bool IsPng(std::span<const std::byte> bytes) noexcept
{
    // The length is tested first, so memcmp does not read past the end of a short input.
    return bytes.size() >= sizeof(k_PngSignature) &&
           std::memcmp(bytes.data(), k_PngSignature, sizeof(k_PngSignature)) == 0;
}

ImageDecodeResult DecodeImage(std::span<const std::byte> bytes, int maxSide)
{
    if (bytes.empty())
    {
        return Failure("no image data");
    }
    if (!IsPng(bytes))
    {
        return Failure("unsupported image format (not PNG)");
    }
    png_image image;
    // libpng expects a zeroed structure with the version filled in before the first call.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0)
    {
        std::string text = std::string("PNG header: ") + image.message;
        png_image_free(&image);
        return Failure(std::move(text));
    }
    if (image.width == 0 || image.height == 0 || image.width > static_cast<png_uint_32>(maxSide) ||
        image.height > static_cast<png_uint_32>(maxSide))
    {
        std::string text = "PNG of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                           " exceeds the limit of " + std::to_string(maxSide) + " per side";
        png_image_free(&image);
        return Failure(std::move(text));
    }
    image.format = PNG_FORMAT_RGBA;
    ImageDecodeResult result;
    result.image.width = static_cast<int>(image.width);
    result.image.height = static_cast<int>(image.height);
    // The stride macro uses image.format, so the format must be set before this. An image 3 wide
    // and 2 high has a stride of 12 and takes 24 bytes; its top row lands at offset 12 and its
    // bottom row at 0.
    const auto stride = static_cast<std::size_t>(PNG_IMAGE_ROW_STRIDE(image));
    result.image.pixels.resize(stride * image.height);
    // A negative row stride writes the first (top) row last: rows come out bottom-up.
    if (png_image_finish_read(&image, nullptr, result.image.pixels.data(), -static_cast<png_int_32>(stride),
                              nullptr) == 0)
    {
        std::string text = std::string("PNG data: ") + image.message;
        png_image_free(&image);
        return Failure(std::move(text));
    }
    png_image_free(&image);
    result.ok = true;
    return result;
}

} // namespace Keldra::Platform::UI
