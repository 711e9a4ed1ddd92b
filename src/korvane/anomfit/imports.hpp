// The Python libraries anomfit calls, each imported once on first use.
#pragma once

#include "common/pyimports.hpp"

namespace korvane::anomfit {

py::module_ &argparse();
py::module_ &pickle();
py::module_ &random();
py::module_ &tqdm();
py::module_ &transforms();  // torchvision.transforms
py::module_ &functional();  // torch.nn.functional
py::object &pil_image();    // PIL.Image
py::object &efficientnet_base();  // efficientnet_pytorch.EfficientNet
py::object &dataset_base();       // torch.utils.data.Dataset
py::object &data_loader();        // torch.utils.data.DataLoader
py::object &closing();            // contextlib.closing

}  // namespace korvane::anomfit
