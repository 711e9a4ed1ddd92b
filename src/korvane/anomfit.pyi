"""korvane.anomfit: PaDiM training from an EfficientNet backbone (typing stub of the compiled module)."""

from collections.abc import Container, Iterator
from typing import Any

import numpy as np
import torch
from efficientnet_pytorch import EfficientNet
from numpy.typing import NDArray
from torch.utils.data import Dataset

class EfficientNetModified(EfficientNet):
    """EfficientNet that hands back intermediate feature maps."""

    def extract_features(self, inputs: torch.Tensor, block_num: Container[int] | None = None) -> list[torch.Tensor]:
        """ Returns list of the feature at each level of the EfficientNet """
    def extract_entire_features(self, inputs: torch.Tensor) -> list[torch.Tensor]:
        """ Returns list of the feature at each level of the EfficientNet """

class MVTecDataset(Dataset[tuple[torch.Tensor, int, torch.Tensor]]):
    """An MVTec-AD style folder of one object class."""

    dataset_path: str
    class_name: str
    is_train: bool
    resize: int
    cropsize: int
    x: list[str]
    y: list[int]
    mask: list[str | None]
    transform_x: Any
    transform_mask: Any
    def __init__(
        self,
        dataset_path: str = "./mvtec_anomaly_detection",
        class_name: str = "hazelnut",
        is_train: bool = True,
        resize: int = 256,
        cropsize: int = 224,
    ) -> None: ...
    def load_dataset_folder(self) -> tuple[list[str], list[int], list[str | None]]: ...
    def __getitem__(self, idx: int) -> tuple[torch.Tensor, int, torch.Tensor]: ...
    def __len__(self) -> int: ...

def create_seed(filters: Any, seed: int = 0, use_cuda: bool = True) -> None: ...
def show_feat_list(model: Any, size: tuple[int, ...] = (1, 3, 224, 224)) -> None: ...
def denormalize(img: torch.Tensor) -> torch.Tensor: ...
def embedding_concat(x: torch.Tensor, y: torch.Tensor) -> torch.Tensor: ...
def calc_covinv(embedding_vectors: torch.Tensor, H: int, W: int, C: int) -> Iterator[NDArray[np.float64]]: ...
def train(data_path: str, save_path: str, batch_size: int = 128, resize: int = 128, arch: str = "b4") -> None: ...
