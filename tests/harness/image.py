# SPDX-License-Identifier: MIT
"""Screenshots, as binary PPM from ImageMagick's import."""

from .base import check


class Image:
    def __init__(self, data):
        fields, position = [], 0
        while len(fields) < 4:
            while data[position:position + 1].isspace():
                position += 1
            if data[position:position + 1] == b"#":
                position = data.index(b"\n", position)
                continue
            end = position
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[position:end])
            position = end
        check(fields[0] == b"P6" and fields[3] == b"255", "unexpected screenshot format")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[position + 1:]

    def save(self, path):
        with open(path, "wb") as out:
            out.write(b"P6\n%d %d\n255\n" % (self.width, self.height) + self.pixels)

    def luminances(self, box):
        x, y, w, h = box
        values = []
        for row in range(max(0, y), min(self.height, y + h)):
            start = (row * self.width + max(0, x)) * 3
            line = self.pixels[start:start + 3 * (min(self.width, x + w) - max(0, x))]
            values += [(299 * line[i] + 587 * line[i + 1] + 114 * line[i + 2]) // 1000
                       for i in range(0, len(line), 3)]
        return values

    def region(self, box):
        x, y, w, h = box
        return b"".join(self.pixels[(row * self.width + x) * 3:(row * self.width + x + w) * 3]
                        for row in range(y, y + h))
