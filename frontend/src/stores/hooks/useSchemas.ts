import { useSchemaStore, type SchemaState } from '../schemaStore';

const selectSchemas = (s: SchemaState) => s.schemas;

export const useSchemas = () => useSchemaStore(selectSchemas);
