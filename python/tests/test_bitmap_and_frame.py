"""Bitmaps as numpy arrays and the frames of the extended output callback."""

import gc

import numpy as np
import pytest

import orvandel
import orvandel_fixtures as fixtures

ColorFormat = orvandel.ColorFormat


def expected_pixels(width, height, format):
    """The pattern the fixture writes, as the array toArray must give."""
    if format == ColorFormat.GRAY16:
        k = np.arange(width * height, dtype=np.int64)
        return ((257 * k + 1000) % 65536).astype(np.uint16).reshape(height, width)
    channels = {ColorFormat.RGB: 3, ColorFormat.RGBA: 4}.get(format, 1)
    k = np.arange(width * height * channels, dtype=np.int64)
    pixels = ((7 * k + 3) % 256).astype(np.uint8)
    shape = (height, width) if channels == 1 else (height, width, channels)
    return pixels.reshape(shape)


@pytest.mark.parametrize("format, width, height, shape, dtype", [
    (ColorFormat.GRAY, 640, 400, (400, 640), np.uint8),
    (ColorFormat.RGB, 640, 400, (400, 640, 3), np.uint8),
    (ColorFormat.RGBA, 640, 400, (400, 640, 4), np.uint8),
    (ColorFormat.GRAY16, 640, 400, (400, 640), np.uint16),
    (ColorFormat.GRAY, 7, 3, (3, 7), np.uint8),  # rows of odd length
    (ColorFormat.RGB, 5, 1, (1, 5, 3), np.uint8),
    (ColorFormat.GRAY16, 3, 5, (5, 3), np.uint16),
    (ColorFormat.GRAY, 0, 0, (0, 0), np.uint8),  # no pixels: an empty array
    (ColorFormat.RGBA, 4, 0, (0, 4, 4), np.uint8),
])
def test_to_array_shape_dtype_and_pixels(format, width, height, shape, dtype):
    bitmap = fixtures.makeBitmap(width, height, int(format))
    assert (bitmap.getWidth(), bitmap.getHeight()) == (width, height)
    assert bitmap.getColorFormat() == format
    array = bitmap.toArray()
    assert array.shape == shape and array.dtype == dtype
    assert array.flags.c_contiguous and array.flags.owndata and array.flags.writeable
    assert np.array_equal(array, expected_pixels(width, height, format))


def test_gray16_values_read_back():
    array = fixtures.makeBitmap(4, 2, int(ColorFormat.GRAY16)).toArray()
    assert array[0, 0] == 1000 and array[1, 3] == (257 * 7 + 1000) % 65536


def test_to_array_copies_every_call():
    bitmap = fixtures.makeBitmap(4, 3, int(ColorFormat.RGB))
    first, second = bitmap.toArray(), bitmap.toArray()
    assert first is not second
    first[0, 0, 0] = 200
    assert second[0, 0, 0] == 3 and fixtures.bitmapByte(bitmap, 0) == 3
    # Later changes of the bitmap do not show in an array taken before.
    fixtures.setBitmapByte(bitmap, 1, 111)
    assert second[0, 0, 1] == 10 and bitmap.toArray()[0, 0, 1] == 111


def test_an_array_outlives_its_bitmap():
    array = fixtures.makeBitmap(64, 48, int(ColorFormat.GRAY)).toArray()
    gc.collect()
    fixtures.makeBitmap(64, 48, int(ColorFormat.GRAY16))
    assert np.array_equal(array, expected_pixels(64, 48, ColorFormat.GRAY))


def test_float_bitmap_has_an_unnamed_format_and_no_array():
    bitmap = fixtures.makeBitmap(4, 4, 8)
    format = bitmap.getColorFormat()
    assert int(format) == 8
    assert all(format != member for member in ColorFormat.__members__.values())
    with pytest.raises(RuntimeError, match=r"^Orvandel SDK:  error: Unsupported color format: 8$"):
        bitmap.toArray()


def test_frame():
    frame = fixtures.makeFrame(1)
    assert frame.index == 1
    assert isinstance(frame.cameraPose, orvandel.CameraPose)
    assert frame.cameraPose.getPosition().y == pytest.approx(2.1)
    image = frame.image
    assert isinstance(image, orvandel.Bitmap)
    array = image.toArray()
    assert array.shape == (image.getHeight(), image.getWidth()) == (48, 64)
    # Several reads share one bitmap.
    assert frame.image is image
    for name in ("index", "cameraPose", "image"):
        with pytest.raises(AttributeError):
            setattr(frame, name, getattr(frame, name))


def test_frame_without_image():
    assert fixtures.makeFrame(0, withImage=False).image is None


def test_a_camera_pose_view_keeps_its_frame_alive():
    camera_pose = fixtures.makeFrame(0).cameraPose
    gc.collect()
    fixtures.makeFrame(1)
    assert camera_pose.pose.time == 1.5
    assert camera_pose.getPosition().y == pytest.approx(2.0)


@pytest.mark.parametrize("format", [ColorFormat.GRAY, ColorFormat.RGB, ColorFormat.RGBA,
                                    ColorFormat.GRAY16])
def test_to_array_of_a_bitmap_with_padded_rows(format):
    # The engine's bitmap of a host frame with a row stride.
    bitmap = fixtures.makePaddedBitmap(5, 4, int(format), padding=3)
    assert np.array_equal(bitmap.toArray(), expected_pixels(5, 4, format))
