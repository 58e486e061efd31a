import { scriptInflater } from "../../src/imports/zipReader";
import { bombCase } from "./bombCase";

bombCase("fflate", scriptInflater);
