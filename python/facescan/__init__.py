"""Upright frontal faces in 8-bit pictures.

    import facescan, numpy as np
    from PIL import Image
    detector = facescan.Detector()
    for face in detector.detect(np.asarray(Image.open("photo.jpg"))):
        print(face.left, face.top, face.width, face.height, face.confidence)
"""
from ._facescan import Detector, Error, Face, installed_model, version

__version__ = version()
__all__ = ["Detector", "Error", "Face", "installed_model", "version"]
