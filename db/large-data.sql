/*
  Bulk rows for benchmarks, added on top of the small set by
  "create-demo-db.sh <root> --large". Deterministic: every value is a function
  of the row number. Id ranges leave the small set untouched:
    TBVENDEDORES 4..23, TBCLIENTES/G_CLI 1001..21000, TBPRODUTO/G_PROD 1001..6000,
    TBMVA 1001..1500, G_PED 1006..3005 (numbered by the trigger),
    PED_NF 1001.., TBPREVENDA 3..6002.
  The 500 product images (products 1001, 1011, ..., 5991) are loaded by the
  script after this file.
*/

SET TERM ^ ;

EXECUTE BLOCK AS
  DECLARE i INTEGER = 4;
BEGIN
  WHILE (i <= 23) DO
  BEGIN
    INSERT INTO TBVENDEDORES (ID, NOME, SENHA, EMAIL, COMISSAO, ATIVO, VEN_APP_CHAVE, VEN_APP_TOKEN, VEN_APP_BLOQ, DATACADASTRO)
    VALUES (:i,
      DECODE(MOD(:i, 10), 0, 'Carlos', 1, 'Fernanda', 2, 'Sérgio', 3, 'Patrícia', 4, 'André', 5, 'Luíza',
                          6, 'Rogério', 7, 'Cláudia', 8, 'Fábio', 'Tânia')
        || ' ' || DECODE(MOD(:i, 7), 0, 'Araújo', 1, 'Simões', 2, 'Magalhães', 3, 'Brandão', 4, 'Falcão',
                                     5, 'Guimarães', 'Conceição'),
      LPAD(:i, 4, '0'), 'rep' || :i || '@ventorax.com.br', 2.50, 'S',
      IIF(MOD(:i, 3) = 0, NULL, 'DEVICE-' || LPAD(:i, 4, '0')),
      IIF(MOD(:i, 3) = 0, NULL, 'token-' || LPAD(:i, 4, '0')),
      IIF(MOD(:i, 11) = 0, 'S', 'N'), DATEADD(:i * 17 DAY TO DATE '2018-01-01'));
    i = i + 1;
  END
END^

EXECUTE BLOCK AS
  DECLARE i INTEGER = 1;
  DECLARE id INTEGER;
  DECLARE cidade VARCHAR(40);
  DECLARE uf CHAR(2);
BEGIN
  WHILE (i <= 20000) DO
  BEGIN
    id = 1000 + i;
    cidade = DECODE(MOD(i, 12), 0, 'São Paulo', 1, 'Campinas', 2, 'Ribeirão Preto', 3, 'São José dos Campos',
                                4, 'Belo Horizonte', 5, 'Uberlândia', 6, 'Rio de Janeiro', 7, 'Niterói',
                                8, 'Curitiba', 9, 'Londrina', 10, 'Florianópolis', 'Goiânia');
    uf = DECODE(MOD(i, 12), 0, 'SP', 1, 'SP', 2, 'SP', 3, 'SP', 4, 'MG', 5, 'MG', 6, 'RJ', 7, 'RJ',
                            8, 'PR', 9, 'PR', 10, 'SC', 'GO');
    INSERT INTO TBCLIENTES (ID, RAZAOSOCIAL, FANTASIA, CNPJCPF, INSCRICAOESTADUAL, CEP, ENDERECO, NUMERO, BAIRRO,
      CIDADE, ESTADO, FONE1, FONE2, CONTATO, EMAIL, AUT1, IDFORMA, IDTRANSP, IDVENDEDOR, LIMITE, OBS,
      DATACADASTRO, ULTALTERACAO)
    VALUES (:id,
      DECODE(MOD(:i, 11), 0, 'Mercearia', 1, 'Padaria e Confeitaria', 2, 'Açougue e Frios', 3, 'Supermercado',
                          4, 'Empório', 5, 'Distribuidora de Alimentos', 6, 'Lanchonete', 7, 'Mercadinho',
                          8, 'Conveniência', 9, 'Atacadão', 'Quitanda')
        || ' ' || DECODE(MOD(:i / 11, 9), 0, 'São Jorge', 1, 'Boa Esperança', 2, 'Irmãos Gonçalves',
                          3, 'Nossa Senhora Aparecida', 4, 'Santo Antônio', 5, 'Pão Nosso', 6, 'União',
                          7, 'Família Conceição', 'Bom Jesus')
        || ' ' || :id || IIF(MOD(:i, 4) = 0, ' ME', ' Ltda'),
      IIF(MOD(:i, 9) = 0, NULL,
        DECODE(MOD(:i / 11, 9), 0, 'São Jorge', 1, 'Boa Esperança', 2, 'Gonçalves', 3, 'Aparecida',
                                4, 'Santo Antônio', 5, 'Pão Nosso', 6, 'União', 7, 'Conceição', 'Bom Jesus')
          || ' ' || :id),
      LPAD(MOD(:id * 7919, 100000000), 8, '0') || '/0001-' || LPAD(MOD(:id, 97), 2, '0'),
      IIF(MOD(:i, 5) = 0, 'ISENTO', LPAD(MOD(:id * 104729, 1000000000), 9, '0')),
      LPAD(MOD(:id * 31, 100000), 5, '0') || '-' || LPAD(MOD(:id, 1000), 3, '0'),
      DECODE(MOD(:i, 8), 0, 'Rua da Consolação', 1, 'Avenida Brasil', 2, 'Rua São Bento', 3, 'Travessa Paraíso',
                         4, 'Rua Marechal Deodoro', 5, 'Avenida Getúlio Vargas', 6, 'Rua Tiradentes', 'Alameda Santos'),
      IIF(MOD(:i, 13) = 0, 'S/N', '' || (1 + MOD(:i * 37, 3000))),
      DECODE(MOD(:i, 6), 0, 'Centro', 1, 'Jardim América', 2, 'Vila Mariana', 3, 'São Cristóvão',
                         4, 'Boa Vista', 'Industrial'),
      :cidade, :uf,
      '(' || LPAD(11 + MOD(:i, 80), 2, '0') || ') 3' || LPAD(MOD(:id * 13, 1000), 3, '0') || '-' || LPAD(MOD(:id, 10000), 4, '0'),
      IIF(MOD(:i, 3) = 0, NULL, '(' || LPAD(11 + MOD(:i, 80), 2, '0') || ') 9' || LPAD(MOD(:id * 17, 10000), 4, '0') || '-' || LPAD(MOD(:id * 3, 10000), 4, '0')),
      IIF(MOD(:i, 7) = 0, NULL, DECODE(MOD(:i, 5), 0, 'Sr. José', 1, 'Dona Maria', 2, 'Antônio', 3, 'Márcia', 'João')),
      IIF(MOD(:i, 4) = 0, NULL, 'cliente' || :id || '@exemplo.com.br'),
      IIF(MOD(:i, 10) = 0, NULL, IIF(MOD(:i, 2) = 0, 'S', 'N')),
      1 + MOD(:i, 4), IIF(MOD(:i, 5) = 0, NULL, 1 + MOD(:i, 3)),
      1 + MOD(:i, 23),
      CAST(500 + MOD(:i * 37, 200) * 100 AS NUMERIC(15,2)),
      IIF(MOD(:i, 50) = 0, 'Cliente com entrega agendada às terças-feiras.', NULL),
      DATEADD(MOD(:i, 2000) DAY TO DATE '2018-01-01'),
      DATEADD(MOD(:i * 7, 86400) SECOND TO TIMESTAMP '2024-01-01 00:00:00'));
    INSERT INTO G_CLI (CLI_ID, CLI_UPDATE, CLI_DTUPDATE)
    VALUES (:id, IIF(MOD(:i, 3) = 0, 'N', 'S'), DATEADD(MOD(:i, 90) DAY TO TIMESTAMP '2024-01-01 08:00:00'));
    i = i + 1;
  END
END^

EXECUTE BLOCK AS
  DECLARE i INTEGER = 1;
  DECLARE id INTEGER;
  DECLARE venda NUMERIC(15,2);
  DECLARE estoque DOUBLE PRECISION;
  DECLARE slc DOUBLE PRECISION;
BEGIN
  WHILE (i <= 5000) DO
  BEGIN
    id = 1000 + i;
    venda = CAST(1 + MOD(i * 7919, 50000) / 100.00 AS NUMERIC(15,2));
    estoque = MOD(i * 13, 500);
    slc = IIF(MOD(i, 17) = 0, NULL, MOD(i, 7));
    INSERT INTO TBPRODUTO (ID, CODIGO, DESCRICAO, UNIDADE, MARCA, GRUPO, VENDA, ATACADO, VAREJO, PROMOCAO, MEDIO,
      ESTOQUE, MINIMO, DESCMAX, CODLOJA, ALIQUOTA, CST, MVA, CSTPIS, PIS, COFINS, IPI, OBS, NENVIA, EXCLU,
      DATACADASTRO, ULTALTERACAO)
    VALUES (:id, '789' || LPAD(MOD(:id * 104729, 10000000000), 10, '0'),
      DECODE(MOD(:i, 15), 0, 'Açúcar Refinado', 1, 'Café Torrado e Moído', 2, 'Feijão Preto', 3, 'Arroz Parboilizado',
                          4, 'Macarrão Espaguete', 5, 'Óleo de Girassol', 6, 'Farinha de Trigo', 7, 'Paçoca de Amendoim',
                          8, 'Biscoito Recheado', 9, 'Achocolatado em Pó', 10, 'Sabão em Pó', 11, 'Detergente Líquido',
                          12, 'Leite Condensado', 13, 'Molho de Tomate', 'Pão de Forma')
        || ' ' || DECODE(MOD(:i / 15, 6), 0, 'Tradicional', 1, 'Premium', 2, 'Econômico', 3, 'Orgânico',
                                         4, 'Light', 'Família')
        || ' ' || DECODE(MOD(:i, 4), 0, '500g', 1, '1kg', 2, '5kg', 'Caixa 12 unidades') || ' cód. ' || :id,
      DECODE(MOD(:i, 5), 0, 'UN', 1, 'KG', 2, 'CX', 3, 'PCT', 'FD'),
      IIF(MOD(:i, 20) = 0, NULL, DECODE(MOD(:i, 8), 0, 'União', 1, 'Pilão', 2, 'Camil', 3, 'Nestlé', 4, 'Ypê',
                                                   5, 'Quero', 6, 'Paçoquita', 'Marilan')),
      DECODE(MOD(:i, 6), 0, 'MERCEARIA', 1, 'GRÃOS', 2, 'DOCES', 3, 'LIMPEZA', 4, 'BISCOITOS', 'LATICÍNIOS'),
      :venda, CAST(:venda * 0.92 AS NUMERIC(15,2)), CAST(:venda * 1.08 AS NUMERIC(15,2)),
      IIF(MOD(:i, 6) = 0, CAST(:venda * 0.85 AS NUMERIC(15,2)), NULL),
      CAST(:venda * 0.7 AS NUMERIC(15,4)),
      :estoque, MOD(:i, 25), CAST(MOD(:i, 4) * 2.5 AS NUMERIC(9,2)),
      LPAD(MOD(:i, 1000), 3, '0'), DECODE(MOD(:i, 4), 0, 18.00, 1, 12.00, 2, 7.00, 25.00),
      DECODE(MOD(:i, 3), 0, '000', 1, '060', '020'),
      IIF(MOD(:i, 3) = 1, CAST(30 + MOD(:i, 20) * 1.25 AS NUMERIC(15,4)), NULL),
      '01', 1.6500, 7.6000, CAST(MOD(:i, 3) * 5 AS NUMERIC(9,2)),
      IIF(MOD(:i, 10) = 0, 'Produto sujeito à disponibilidade de estoque.', NULL),
      IIF(MOD(:i, 50) = 0, 'SIM', 'NAO'), IIF(MOD(:i, 40) = 0, 1, 0),
      DATEADD(MOD(:i, 1500) DAY TO DATE '2019-01-01'),
      DATEADD(MOD(:i * 11, 86400) SECOND TO TIMESTAMP '2024-02-01 00:00:00'));
    INSERT INTO G_PROD (PROD_ID, PROD_ESTOQ, PROD_SLC, PROD_DISP, PROD_UPDATE, PROD_DTUPDATE)
    VALUES (:id, :estoque, :slc, :estoque - COALESCE(:slc, 0), IIF(MOD(:i, 4) = 0, 'N', 'S'),
      DATEADD(MOD(:i, 60) DAY TO TIMESTAMP '2024-01-01 08:00:00'));
    i = i + 1;
  END
END^

EXECUTE BLOCK AS
  DECLARE i INTEGER = 1;
BEGIN
  WHILE (i <= 500) DO
  BEGIN
    INSERT INTO TBMVA (ID, UF, ALIQUOTA, IDPRODUTO)
    VALUES (1000 + :i,
      DECODE(MOD(:i, 9), 0, 'SP', 1, 'RJ', 2, 'MG', 3, 'PR', 4, 'SC', 5, 'RS', 6, 'GO', 7, 'BA', 'PE'),
      CAST(25 + MOD(:i * 7, 200) / 10.0 AS NUMERIC(15,4)),
      IIF(MOD(:i, 25) = 0, NULL, 1000 + MOD(:i * 3, 5000) + 1));
    i = i + 1;
  END
END^

EXECUTE BLOCK AS
  DECLARE i INTEGER = 1;
  DECLARE nr INTEGER;
  DECLARE k INTEGER;
  DECLARE total NUMERIC(15,2);
BEGIN
  WHILE (i <= 2000) DO
  BEGIN
    total = CAST(50 + MOD(i * 7919, 500000) / 100.00 AS NUMERIC(15,2));
    INSERT INTO G_PED (PED_ENTRADA, PED_CCLI, PED_CVEN, PED_CTRA, PED_CCBR, PED_TABELA, PED_AGENTE, PED_AGENTETXT,
      PED_PRAZO, PED_MEDIAPZ, PED_STATUS, PED_TABELATXT, PED_DIGITADOR, PED_TOTAL, PED_IDMOVEL, PED_DTENT, PED_OBSI,
      PED_ITEM, PED_DTSAI, PED_CANCELADO, PED_UPDATE, PED_DTHORA)
    VALUES (DATEADD(MOD(:i, 120) DAY TO DATE '2024-01-01'), 1001 + MOD(:i * 7, 20000), 1 + MOD(:i, 23),
      1 + MOD(:i, 3), 1 + MOD(:i, 4), MOD(:i, 3), 0, '', DECODE(MOD(:i, 3), 0, '30', 1, '30/60', '30/60/90'), '0',
      IIF(MOD(:i, 4) = 0, 'FINALIZADO', 'FATURADO'), 'TABELA' || (1 + MOD(:i, 3)), 'MOVIKA', :total,
      'L' || LPAD(MOD(:i, 23), 2, '0') || '-' || LPAD(:i, 5, '0'), NULL,
      IIF(MOD(:i, 10) = 0, 'Pedido com observação de entrega.', NULL), 3,
      IIF(MOD(:i, 4) = 0, NULL, DATEADD(MOD(:i, 120) + 2 DAY TO DATE '2024-01-01')),
      IIF(MOD(:i, 25) = 0, 'S', 'N'), IIF(MOD(:i, 2) = 0, 'S', 'N'),
      DATEADD(MOD(:i * 13, 86400) SECOND TO TIMESTAMP '2024-01-01 00:00:00'))
    RETURNING PED_NR INTO :nr;
    IF (MOD(i, 4) <> 0) THEN
      INSERT INTO PED_NF (NF_ID, NF_PED_NRPED, NF_PED_NNF, NF_SERIE, NF_EMISSAO, NF_VALOR)
      VALUES (1000 + :i, :nr, 10000 + :i, '1', DATEADD(MOD(:i, 120) + 2 DAY TO DATE '2024-01-01'), :total);
    k = 0;
    WHILE (k < 3) DO
    BEGIN
      INSERT INTO TBPREVENDA (NPREVENDA, CODIGO, VALOR, QTDE, TOTALITEM, ITEM_PROM, ITEM_STATUS, ITEM_CUSTO,
        DESCONTO, ITEM_TABX, ITEM_VTAB)
      VALUES (:nr, 1001 + MOD(:i * 3 + :k * 1013, 5000), 9.90, 1 + :k, 9.90 * (1 + :k), 0, 0, 0, 0,
        'TAB' || (1 + MOD(:i, 3)), 9.90);
      k = k + 1;
    END
    i = i + 1;
  END
END^

SET TERM ; ^

COMMIT;
