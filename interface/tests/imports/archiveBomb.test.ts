import { platformInflater } from "../../src/imports/zipReader";
import { bombCase } from "./bombCase";

bombCase("the platform's inflater", platformInflater);
